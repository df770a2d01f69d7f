// KovaraGL::K3DModelBoneSpace: one bone of a model as a node of the scene
// graph.  The bones of a model form a tree of bone spaces under the model
// buffer's bone root (itself a bone space); each carries, beside the local
// matrix and position of its space base, a position offset that posing and
// simulation write, the handle (joint to tip in the bone's frame), the
// original matrix of the model file, the inverse-kinematics parameter, the
// physics material with the bones its physics acts on, the spring-bone
// dynamics state, its vertex weights and the per-mesh binding matrices.
//
// A bone maps into its parent as parent local matrix x point + parent
// position + parent offset; GetModelTransform composes that chain up to the
// bone root, and skinning, posing, physics and inverse kinematics all read
// it.  Walks down a tree go over an explicit stack (parent before children,
// children in list order) and walks up stop after k3dMaxBoneDepth levels, so
// a deep tree read from a file cannot exhaust the thread's stack.
//
// No lock of its own: the model buffer's critical section guards its bones.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_bone_phys_material.h"
#include "threed/model/k3d_bone_weight_map.h"
#include "threed/scene/k3d_scene_space.h"

#include <cstdint>

namespace KovaraGL {

class K3DSkeletalModelInterface;
struct K3DBoneStepContext;
struct K3DBoneCollisionContext;
struct K3DCollisionHitInfo;
struct K3DCollisionMeshRecord;

// The inverse-kinematics parameter of a bone (seven words, copied whole).
struct K3DBoneIKParameter
{
    enum : uint32_t
    {
        flagMinBent = 0x1,
        flagMaxBent = 0x2,
        flagBendDirection = 0x4,
        flagParentAxis = 0x8,
        flagTerminate = 0x8000,
    };

    uint32_t flags = 0;
    float weight = 1.0f;
    // Degrees.
    float minBent = 0.0f;
    float maxBent = 180.0f;
    float bendDir[3] = {0, 0, 0};
};

// The spring-bone simulation's state of one bone (copied whole).
struct K3DBoneDynamicsState
{
    // The simulated handle: direction and length toward the tip.
    K3DVector currentHandle;
    // Velocity of the tip, model units per second.
    K3DVector velocity;
    K3DVector prevInertia;
    // Exponential average of the parent joint's motion.
    K3DVector inertia;
    // The parent's model frame at the last step.
    K3DMatrix parentMatrix{1, 1, 1};
    K3DVector parentPosition;
    // 4 after a collision, one less each step while positive.
    int32_t contactHold = 0;
    K3DVector contactNormal;
    // Added by the last collision; zeroed at the start of every step.
    K3DVector contactVelocity;
};

// A bit set over vertices handed in by its owner (the model buffer's vertex
// sets): bit i is bit 7 - (i mod 8) of byte i / 8, most significant first.
struct K3DBoneVertexMask
{
    uint8_t *pBytes = nullptr;
    uint32_t nBits = 0;

    bool Test(uint32_t i) const { return (pBytes[i >> 3] & (0x80u >> (i & 7))) != 0; }
    void Set(uint32_t i) { pBytes[i >> 3] |= (uint8_t)(0x80u >> (i & 7)); }
};

class NSL_EXPORT K3DModelBoneSpace : public K3DSceneSpace
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelBoneSpace)

public:
    enum : uint32_t
    {
        flagPhysics = 0x1,
        flagNoCollision = 0x10,
        flagTrackPosition = 0x100,
        flagOriginalMatrix = 0x200,
        flagClothDriven = 0x10000,
    };

    // A bone its physics acts on (owned by the list).
    struct EffectiveBone
    {
        KSystem::KString name;
        uint32_t word = 0;
        double weight = 0;
    };

    // The matrices binding mesh meshId (its index in the model buffer) to
    // the bone, 16 floats row-major each.
    struct MeshMatrix
    {
        int32_t meshId;
        float inverse[16];
        float relative[16];
    };

    K3DModelBoneSpace();
    // A fresh space base (identity, no parent, no children); the flags,
    // original matrix, handle, IK parameter, physics material and weights,
    // dynamics state and model pointer of the source; its weights page by
    // page and its mesh matrices with the source's capacity.  The offset
    // starts at 0, the reference id and the effective bones empty.
    K3DModelBoneSpace(const K3DModelBoneSpace &source);
    K3DModelBoneSpace &operator=(const K3DModelBoneSpace &) = delete;
    ~K3DModelBoneSpace() override;

    // Transforms --------------------------------------------------------------
    // The bone's transform in model space: its local frame composed with
    // every ancestor bone space up to the bone root.
    void GetModelTransform(K3DMatrix &m, K3DVector &p);
    // The world transform: the model transform, then the model's root space
    // (its offset not added) and the scene item that shows the model.  A
    // bone re-parented onto a space other than its owner (and every bone
    // below it) is placed by that space instead: its base transform, then
    // its local frame with its offset.
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) override;
    // This bone or the nearest bone above it whose parent reference names a
    // space other than its owner; null when none does.
    K3DModelBoneSpace *GetReferencedAncestor();
    K3DVector GetGlobalPosition() override;
    // Local position plus every ancestor bone's local position and offset
    // (no rotation, not the bone's own offset).
    void GetAccumulatedPosition(K3DVector &v);
    // The local positions of the bone and its ancestor bones, summed.
    void GetAccumulatedRestPosition(K3DVector &v);
    // Called on an ancestor: the bone's transform composed up to (not
    // including) this space, then put in the frame (base, basePos).  On a
    // space that is not an ancestor the chain runs to the bone without a
    // parent bone.
    void GetRelativeTransform(K3DMatrix &m, K3DVector &p, const K3DMatrix &base, const K3DVector &basePos,
                              K3DModelBoneSpace *pBone);
    // Sets the local matrix and the offset so that GetModelTransform answers
    // the pair (the local position stays).
    void SetModelTransform(const K3DMatrix &m, const K3DVector &p);
    // Three rows of four floats, the fourth column the position.
    void SetModelTransform(const float matrix[12]);
    // A 4x4 target in the frame of a 4x4 basis (row-vector products), taken
    // against the original matrix when flag 0x200 is set.
    void SetModelTransform(const K4DFloatMatrix &target, const K4DFloatMatrix &basis);
    // local := r x local; every child bone's local matrix (and *pVector when
    // given) is premultiplied by (new local)^-1 x (old local), so the
    // children keep their model-space orientation.
    void RotateKeepingChildren(const K3DMatrix &r, K3DVector *pVector);
    // Widens the box by the joint and the tip of this bone and of every
    // descendant bone, this bone's parent frame being (parent, parentPos).
    void ExpandBoundingBox(K3DVector &vMin, K3DVector &vMax, const K3DMatrix &parent, const K3DVector &parentPos);

    // Tree queries -------------------------------------------------------------
    // The owner when it is a bone space, else null.
    K3DModelBoneSpace *GetParentBone() const;
    // Whether this bone is met walking up the parent bones of pBone (false
    // for pBone itself and for null).
    bool IsAncestorOf(const K3DModelBoneSpace *pBone) const;
    // Parent before children: the index in list[0 .. count) of every bone
    // of this subtree that the list holds.
    void CollectBoneIndices(KSystem::KArray<int> &out, K3DModelBoneSpace *const *list, uint32_t count);
    // The bones of this subtree with a weight of at least 1e-8 on a vertex
    // first + i whose bit i of the mask is set.
    uint32_t CountWeightedBones(uint32_t first, const K3DBoneVertexMask &mask);

    // Accessors ----------------------------------------------------------------
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t nFlags) { m_flags = nFlags; }
    const float *GetOriginalMatrix() const { return m_matOriginal; }
    void SetOriginalMatrix(const float matrix[16]);
    const K3DVector &GetPositionOffset() const { return m_vOffset; }
    void SetPositionOffset(const K3DVector &v) { m_vOffset = v; }
    const K3DVector &GetHandle() const { return m_vHandle; }
    void SetHandle(const K3DVector &v) { m_vHandle = v; }
    const K3DBoneIKParameter &GetIKParameter() const { return m_ik; }
    void SetIKParameter(const K3DBoneIKParameter &ik) { m_ik = ik; }
    const K3DBonePhysMaterial &GetPhysMaterial() const { return m_phys; }
    void SetPhysMaterial(const K3DBonePhysMaterial &phys) { m_phys = phys; }
    const KSystem::KString &GetPhysRefId() const { return m_physRefId; }
    void SetPhysRefId(const KSystem::KString &id) { m_physRefId = id; }
    double GetPhysicsWeight() const { return m_physWeight; }
    void SetPhysicsWeight(double w) { m_physWeight = w; }
    double GetPreviousPhysicsWeight() const { return m_physWeightPrev; }
    const K3DBoneDynamicsState &GetDynamicsState() const { return m_dynamics; }
    void SetDynamicsState(const K3DBoneDynamicsState &state) { m_dynamics = state; }
    const K3DVector &GetCurrentHandle() const { return m_dynamics.currentHandle; }
    void SetCurrentHandle(const K3DVector &v) { m_dynamics.currentHandle = v; }
    K3DSkeletalModelInterface *GetModelBuffer() const { return m_pModel; }
    // Re-points the bone at the model that owns it (a copied bone keeps its
    // source's model until then).
    void SetModelBuffer(K3DSkeletalModelInterface *pModel) { m_pModel = pModel; }

    // Physics material -------------------------------------------------------------
    // Down the subtree: each child bone takes its parent's physics flag
    // (0x1, other bits kept) and material, and the reference id when asked
    // and the parent's is not empty.
    void PropagatePhysMaterial(bool fWithRefId);
    // Over the subtree: previous weight := weight; weight := 1.
    void SavePhysicsWeights();

    // Effective bones ---------------------------------------------------------------
    uint32_t GetEffectiveBoneCount() const { return m_effectiveBones.GetLength(); }
    EffectiveBone *GetEffectiveBoneAt(uint32_t index) const { return m_effectiveBones.GetAt(index); }
    // Appends (the list owns the record); the index, -1 when memory ran out
    // (the record then still the caller's).
    int AddEffectiveBone(EffectiveBone *pRecord);
    // An index past the end appends; statusFailed when memory ran out.
    int InsertEffectiveBone(uint32_t index, EffectiveBone *pRecord);
    // The first record of that name (a null name: the first empty one); -1.
    int FindEffectiveBone(const wchar_t *pwszName) const;
    int FindEffectiveBoneRecord(const EffectiveBone *pRecord) const;
    void RemoveEffectiveBone(uint32_t index) { m_effectiveBones.RemoveAt(index, 1); }
    void RemoveAllEffectiveBones() { m_effectiveBones.RemoveAll(); }

    // Weights ----------------------------------------------------------------------
    // Sets the model buffer, frees the mesh matrices and clears the weights.
    void ResetWeightMap(K3DSkeletalModelInterface *pModel);
    // Sets the model buffer and replaces the weights by weights[0 .. count)
    // at first, the range widened over every mesh the window meets (in the
    // model's vertex numbering or, from sourceFirst, in its normal
    // numbering) and the weights cut to those meshes; each met mesh with a
    // weight above 1e-5 gets identity mesh matrices.  A null buffer only
    // clears.
    void SetWeightMap(K3DSkeletalModelInterface *pModel, uint32_t first, uint32_t sourceFirst, uint32_t count,
                      const float *pWeights);
    // The weights trimmed to their non-zero span and set again, so that the
    // mesh matrices follow them; nothing left resets the map.
    void RebuildWeightMap();
    int SetWeightRange(uint32_t first, uint32_t count) { return m_weights.SetRange(first, count); }
    uint32_t SetWeights(uint32_t first, const float *pWeights, uint32_t count)
    {
        return m_weights.SetWeights(first, pWeights, count);
    }
    uint32_t SetWeights(uint32_t first, uint32_t count, const float *pWeights)
    {
        return m_weights.SetWeights(first, pWeights, count);
    }
    void TrimWeights() { m_weights.Trim(); }
    void RemoveWeightEnds(uint32_t front, uint32_t back) { m_weights.ShrinkRange(front, back); }
    // The whole range in one window: its first and count, null when empty.
    float *LockWeights(uint32_t &first, uint32_t &count);
    void UnlockWeights(bool fWriteBack) { m_weights.UnlockWeights(fWriteBack); }
    uint32_t GetWeightFirst() const { return m_weights.GetFirst(); }
    uint32_t GetWeightCount() const { return m_weights.GetLength(); }
    float GetWeight(uint32_t vertex) const { return m_weights.GetWeight(vertex); }
    void SetWeight(uint32_t vertex, float w) { m_weights.SetWeight(vertex, w); }
    void GetWeights(uint32_t first, uint32_t count, float *pOut) const { m_weights.GetWeights(pOut, first, count); }
    const K3DBoneWeightMap &GetWeightMap() const { return m_weights; }
    K3DBoneWeightMap &GetWeightMap() { return m_weights; }
    // Whether a vertex first + i whose bit i is set has a weight >= 1e-8.
    bool HasWeightInMask(uint32_t first, const K3DBoneVertexMask &mask) const;
    // Sets bit i for every vertex first + i with a weight >= 1e-8; whether
    // any was set.
    bool MarkWeightedVertices(uint32_t first, K3DBoneVertexMask &mask) const;

    // Mesh matrices ----------------------------------------------------------------
    // Replaces both matrices of the entry of the id, or appends one;
    // statusFailed when memory ran out.
    int SetMeshMatrix(int32_t meshId, const float inverse[16], const float relative[16]);
    // When no entry has newId, a copy of the last entry of sourceId under
    // newId.
    void CopyMeshMatrix(int32_t newId, int32_t sourceId);
    const MeshMatrix *GetMeshMatrices(uint32_t &count) const;
    // The same entries for a model renumbering its meshes.
    MeshMatrix *GetMeshMatrices(uint32_t &count)
    {
        count = m_meshMatrices.GetLength();
        return m_meshMatrices.GetBuffer();
    }
    void RemoveMeshMatrixAt(uint32_t index) { m_meshMatrices.RemoveAt(index); }
    uint32_t GetMeshMatrixCapacity() const { return m_meshMatrices.GetCapacity(); }

    // Dynamics (k3d_bone_dynamics.cpp) -------------------------------------------------
    // Restarts this bone and its descendants from their current pose: the
    // simulated handle is the handle, nothing moves, and each bone holds its
    // parent bone's model frame (identity and zero above the top bone).
    void ResetDynamics();
    // One step of this bone and, parent before children, of every bone
    // below it, the parent's model frame being (parent, parentPos); phys is
    // this bone's own material (each bone below steps with its own).  A step
    // of at most 1e-7 s only re-applies the simulated handles.
    void StepPhysics(const K3DBoneStepContext &ctx, const K3DBonePhysMaterial &phys, const K3DMatrix &parent,
                     const K3DVector &parentPos, K3DBoneCollisionContext *pCollision, double dt);
    // StepPhysics from this bone with the identity and zero as parent frame.
    void StepPhysicsRoot(const K3DBoneStepContext &ctx, K3DBoneCollisionContext *pCollision, double dt);
    // The spring integration of one bone's state: the target handle, the
    // bone's local matrix and rest position (local position plus offset)
    // under the parent frame; pBone gives the previous physics weight of the
    // angle limit (1 without).  True when the bone was simulated.
    static bool IntegrateSpring(K3DBoneDynamicsState &s, const K3DBoneStepContext &ctx, const K3DBonePhysMaterial &phys,
                                const K3DMatrix &parent, const K3DVector &parentPos, const K3DMatrix &local,
                                const K3DVector &rest, uint32_t flags, const K3DVector &target,
                                K3DBoneCollisionContext *pCollision, const K3DModelBoneSpace *pBone, double dt);
    // Turns and stretches the local matrix so that the handle points along
    // the tip; a partial weight blends with the matrix and rewrites the tip.
    // A handle shorter than 1e-10 leaves the matrix as it is.
    static void AimHandle(K3DMatrix &local, const K3DVector &handle, double weight, K3DVector &tip);
    // AimHandle of the local matrix toward the simulated handle.
    void ApplyCurrentHandle();
    // The step of a zero time step: every physics bone of the subtree
    // re-applies its simulated handle.
    void ApplyDynamicsPose(const K3DMatrix &parent);
    // Every bone below takes its parent's model frame as the recorded
    // parent frame, this bone's parent frame being (m, p).
    void StoreParentFrames(const K3DMatrix &m, const K3DVector &p);
    // The hit record's filter of the tip query: adds the contact to the
    // K3DBoneContactSum the record's user word points at; 1 (go on).
    static int32_t CollectContact(K3DCollisionHitInfo &hit, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal,
                                  K3DCollisionMeshRecord *pMeshObject, uint32_t nElement);

    // Inverse kinematics (k3d_bone_ik.cpp), in model space --------------------------
    // On the effector bone: turns up to jointCount joints above it so that
    // the effector (effectorOffset in this bone's frame) reaches the target,
    // then this bone toward the target orientation by tipWeight.
    void SolveIK(const K3DVector &target, const K3DMatrix &targetMatrix, const K3DVector &effectorOffset,
                 uint32_t jointCount, double ikWeight, double gimbalWeight, double tipWeight);
    // One step of the walk for joint pJoint and its parent, the effector at
    // e; true when the effector reached the target without any limit.
    bool SolveTwoJoints(const K3DVector &target, const K3DMatrix &targetMatrix, const K3DVector &e,
                        K3DModelBoneSpace *pJoint, double a, double b);
    // Turns this joint so that the model point from moves toward to, with
    // the twist toward targetMatrix and the bend limit; ApplyJointMatrix's
    // answer.
    bool AimJointAt(const K3DVector &from, const K3DVector &to, const K3DMatrix &targetMatrix, double limitCos,
                    double twist);
    bool AimChildAt(K3DModelBoneSpace *pChild, const K3DVector &to, const K3DMatrix &targetMatrix, double limitCos,
                    double twist);
    // m turned about axis toward the twist of target, by weight.
    static K3DMatrix TwistToward(const K3DMatrix &target, const K3DMatrix &m, const K3DVector &axis, double weight);
    // Sets the model matrix and cuts the rotation back to the bend limit;
    // false when it did.
    bool ApplyJointMatrix(double limitCos, const K3DMatrix &model);
    void FinishEffector(double tipWeight, const K3DMatrix &targetMatrix);
    // local := (parent bone's model matrix)^-1 x model.
    void SetModelMatrix(const K3DMatrix &model);
    // cos(maxBent) with flag 0x2, else -1.
    double GetLimitCosine() const;

protected:
    // The parent bone's model frame, identity and zero without one.
    void GetParentModelTransform(K3DMatrix &m, K3DVector &p);

    uint32_t m_flags = 0;
    float m_matOriginal[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    K3DVector m_vOffset;
    K3DVector m_vHandle;
    K3DBoneIKParameter m_ik;
    K3DBonePhysMaterial m_phys;
    double m_physWeight = 1.0;
    double m_physWeightPrev = 1.0;
    KSystem::KString m_physRefId;
    KSystem::KObjectArray<EffectiveBone> m_effectiveBones;
    K3DBoneDynamicsState m_dynamics;
    K3DSkeletalModelInterface *m_pModel = nullptr;
    K3DBoneWeightMap m_weights;
    KSystem::KArray<MeshMatrix> m_meshMatrices;
};

} // namespace KovaraGL
