/*
 * Places the bones of a model in model and world space and walks their tree for poses, bounding
 * boxes, physics settings and vertex bindings. A bone's frame is its local matrix with local
 * position plus offset, and upward walks multiply such frames from the bone toward the root
 * through the owner link. Posing runs the other way: a wanted model frame is taken back through
 * the parent's frame and stored as local matrix and offset, so ancestors have to be posed before
 * their descendants. Downward walks visit a parent first, which lets frames and physics settings
 * flow from bone to child. The lists of effective bones and mesh matrices are searched linearly.
 */
#include "threed/anim/k3d_model_bone_space.h"

#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelBoneSpace, KovaraGL::K3DSceneSpace)

namespace KovaraGL {

namespace {

// (m, p) := the bone's local frame x (m, p), the bone's offset added.
void ComposeUnder(const K3DSceneSpaceInfo &info, const K3DVector &offset, K3DMatrix &m, K3DVector &p)
{
    // The ancestor's matrix goes on the left, so a walk from the bone upward builds root x ... x
    // parent x bone.
    m = info.m_matLocal * m;
    K3DVector q;
    info.m_matLocal.TransformVector(q, p);
    // Only the incoming point is rotated; position and offset are already in the outer frame. With
    // an identity matrix, p (1,0,0), position (0,2,0) and offset (0,0,3) give (1,2,3).
    p = K3DVector(q.x + info.m_vLocal.x + offset.x, q.y + info.m_vLocal.y + offset.y, q.z + info.m_vLocal.z + offset.z);
}

K3DVector Sum(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

void Widen(K3DVector &vMin, K3DVector &vMax, const K3DVector &v)
{
    // A NaN component fails both comparisons and leaves the box as it was.
    vMin = K3DVector(v.x < vMin.x ? v.x : vMin.x, v.y < vMin.y ? v.y : vMin.y, v.z < vMin.z ? v.z : vMin.z);
    vMax = K3DVector(v.x > vMax.x ? v.x : vMax.x, v.y > vMax.y ? v.y : vMax.y, v.z > vMax.z ? v.z : vMax.z);
}

} // namespace

K3DModelBoneSpace::K3DModelBoneSpace()
{
    ResetDynamics();
}

// The base is default-constructed, so the copy has to be linked into a tree and given its local
// frame by the caller. The effective bones stay behind because the list owns its records, and
// copied pointers would have two owners.
K3DModelBoneSpace::K3DModelBoneSpace(const K3DModelBoneSpace &source)
    : K3DSceneSpace(), m_flags(source.m_flags), m_vHandle(source.m_vHandle), m_ik(source.m_ik), m_phys(source.m_phys),
      m_physWeight(source.m_physWeight), m_physWeightPrev(source.m_physWeightPrev), m_dynamics(source.m_dynamics),
      m_pModel(source.m_pModel), m_weights(source.m_weights), m_meshMatrices(source.m_meshMatrices)
{
    std::memcpy(m_matOriginal, source.m_matOriginal, sizeof m_matOriginal);
}

K3DModelBoneSpace::~K3DModelBoneSpace()
{
    m_meshMatrices.RemoveAll();
    m_weights.Clear();
    m_effectiveBones.RemoveAll();
}

// Transforms -----------------------------------------------------------------

void K3DModelBoneSpace::GetModelTransform(K3DMatrix &m, K3DVector &p)
{
    // Starts with the bone's own frame and puts each ancestor's frame in front of it. Past the
    // depth limit the result is relative to the last ancestor reached, and no error is reported.
    m = m_matLocal;
    p = Sum(m_vLocal, m_vOffset);
    const K3DModelBoneSpace *pParent = GetParentBone();
    for (uint32_t depth = 0; pParent != nullptr && depth < k3dMaxBoneDepth; ++depth)
    {
        ComposeUnder(*pParent, pParent->m_vOffset, m, p);
        pParent = pParent->GetParentBone();
    }
}

void K3DModelBoneSpace::GetParentModelTransform(K3DMatrix &m, K3DVector &p)
{
    K3DModelBoneSpace *pParent = GetParentBone();
    if (pParent != nullptr)
    {
        pParent->GetModelTransform(m, p);
        return;
    }
    // Without a parent bone, model space itself is the parent frame, so SetModelTransform then
    // stores its input directly.
    m = K3DMatrix(1, 1, 1);
    p = K3DVector();
}

K3DModelBoneSpace *K3DModelBoneSpace::GetReferencedAncestor()
{
    K3DModelBoneSpace *pBone = this;
    // The bound is <= because the first round tests this bone itself, which leaves k3dMaxBoneDepth
    // rounds for ancestors, as many as the other upward walks take.
    for (uint32_t depth = 0; pBone != nullptr && depth <= k3dMaxBoneDepth; ++depth)
    {
        K3DSceneSpace *pParent = pBone->GetParentSpace();
        // A null parent space counts as following the owner, so the search goes on upward.
        if (pParent != nullptr && pParent != pBone->GetOwnerSpace())
            return pBone;
        pBone = pBone->GetParentBone();
    }
    return nullptr;
}

void K3DModelBoneSpace::GetGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    // A re-parented bone on the chain takes over the whole placement: neither the model's root
    // space nor its scene item is applied on this path.
    if (K3DModelBoneSpace *pAnchor = GetReferencedAncestor())
    {
        // The anchor follows its reference space as any space does, its
        // offset being part of its local frame; the bones below it follow
        // the anchor.
        K3DMatrix b;
        K3DVector v;
        pAnchor->GetBaseTransform(b, v);
        K3DMatrix a;
        K3DVector q;
        K3DScenePlacement::Compose(a, q, b, v, pAnchor->m_matLocal, Sum(pAnchor->m_vLocal, pAnchor->m_vOffset));
        // This case can't be left to GetRelativeTransform: its walk starts at the parent of the
        // bone and stops on meeting the anchor, so with both the same it would run on to the top
        // of the tree.
        if (pAnchor == this)
        {
            m = a;
            p = q;
            return;
        }
        pAnchor->GetRelativeTransform(m, p, a, q, this);
        return;
    }
    // A bone without a model, or whose model has no owner item, gets no item placement and no
    // error.
    GetModelTransform(m, p);
    if (m_pModel == nullptr)
        return;
    // The model root space carries the model's own placement; its offset is
    // a posing result of the root, not part of the placement.
    K3DModelBoneSpace *pRoot = m_pModel->GetRootSpace();
    if (pRoot != nullptr && pRoot != this)
        ComposeUnder(*pRoot, K3DVector(), m, p);
    K3DSceneItem *pItem = m_pModel->GetOwnerItem();
    if (pItem == nullptr)
        return;
    K3DMatrix w;
    K3DVector q;
    pItem->GetGlobalTransform(w, q);
    // The item's frame goes outermost: its matrix turns both parts of the result, and its position
    // is added to the turned point.
    m = w * m;
    K3DVector r;
    w.TransformVector(r, p);
    p = Sum(r, q);
}

K3DVector K3DModelBoneSpace::GetGlobalPosition()
{
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    return p;
}

void K3DModelBoneSpace::GetAccumulatedPosition(K3DVector &v)
{
    v = m_vLocal;
    const K3DModelBoneSpace *pParent = GetParentBone();
    for (uint32_t depth = 0; pParent != nullptr && depth < k3dMaxBoneDepth; ++depth)
    {
        v = Sum(v, Sum(pParent->m_vLocal, pParent->m_vOffset));
        pParent = pParent->GetParentBone();
    }
}

void K3DModelBoneSpace::GetAccumulatedRestPosition(K3DVector &v)
{
    // With x values of 1 here and 2 plus an offset of 0.5 on the parent, this gives 3, while
    // GetAccumulatedPosition gives 3.5.
    v = m_vLocal;
    const K3DModelBoneSpace *pParent = GetParentBone();
    for (uint32_t depth = 0; pParent != nullptr && depth < k3dMaxBoneDepth; ++depth)
    {
        v = Sum(v, pParent->m_vLocal);
        pParent = pParent->GetParentBone();
    }
}

void K3DModelBoneSpace::GetRelativeTransform(K3DMatrix &m, K3DVector &p, const K3DMatrix &base,
                                             const K3DVector &basePos, K3DModelBoneSpace *pBone)
{
    // A null bone stands for the base frame itself.
    if (pBone == nullptr)
    {
        m = base;
        p = basePos;
        return;
    }
    m = pBone->m_matLocal;
    p = Sum(pBone->m_vLocal, pBone->m_vOffset);
    const K3DModelBoneSpace *pParent = pBone->GetParentBone();
    for (uint32_t depth = 0; pParent != nullptr && pParent != this && depth < k3dMaxBoneDepth; ++depth)
    {
        ComposeUnder(*pParent, pParent->m_vOffset, m, p);
        pParent = pParent->GetParentBone();
    }
    // The chain stopped below this space, whose frame is expected in base and basePos. Composing
    // this bone's local frame as well would count it twice.
    m = base * m;
    K3DVector q;
    base.TransformVector(q, p);
    p = Sum(q, basePos);
}

void K3DModelBoneSpace::SetModelTransform(const K3DMatrix &m, const K3DVector &p)
{
    K3DMatrix parent;
    K3DVector parentPos;
    // The ancestors are read as they stand now. Moving one afterwards moves this bone too, so set
    // transforms from the root downward. The parent's matrix has to be invertible.
    GetParentModelTransform(parent, parentPos);
    K3DMatrix inverse;
    inverse.InverseOf(parent);
    K3DVector d(p.x - parentPos.x, p.y - parentPos.y, p.z - parentPos.z);
    inverse.TransformVector(d);
    const K3DVector local = GetLocalPosition();
    SetLocalMatrix(inverse * m);
    // The offset takes up what the local position doesn't cover. With an unrotated parent at x =
    // 10, a wanted x of 13 and a local x of 2, d is 3 and the offset 1; GetModelTransform then
    // gives 10 + 2 + 1 = 13.
    m_vOffset = K3DVector(d.x - local.x, d.y - local.y, d.z - local.z);
}

void K3DModelBoneSpace::SetModelTransform(const float matrix[12])
{
    // Elements 3, 7 and 11 are skipped here because they hold the position, passed on separately
    // below.
    const K3DMatrix m(matrix[0], matrix[1], matrix[2], matrix[4], matrix[5], matrix[6], matrix[8], matrix[9],
                      matrix[10]);
    SetModelTransform(m, K3DVector(matrix[3], matrix[7], matrix[11]));
}

void K3DModelBoneSpace::SetModelTransform(const K4DFloatMatrix &target, const K4DFloatMatrix &basis)
{
    K3DVector rest;
    GetAccumulatedRestPosition(rest);
    const K3DFloatVector s((float)rest.x, (float)rest.y, (float)rest.z);
    K4DFloatMatrix shift(1, 1, 1, 1);
    shift.m[0][3] = s.x;
    shift.m[1][3] = s.y;
    shift.m[2][3] = s.z;

    K4DFloatMatrix original;
    if (m_flags & flagOriginalMatrix)
        original.Set(m_matOriginal);
    else
    {
        K3DFloatMatrix part;
        part.m00 = basis.m[0][0];
        part.m01 = basis.m[0][1];
        part.m02 = basis.m[0][2];
        part.m10 = basis.m[1][0];
        part.m11 = basis.m[1][1];
        part.m12 = basis.m[1][2];
        part.m20 = basis.m[2][0];
        part.m21 = basis.m[2][1];
        part.m22 = basis.m[2][2];
        K3DFloatMatrix inverse;
        inverse.InverseOf(part);
        K3DFloatVector t;
        inverse.TransformVector(t, s);
        original.FromRotationAndOffset(inverse, t);
    }

    K4DFloatMatrix originalInverse, basisInverse;
    originalInverse.InverseOf(original);
    basisInverse.InverseOf(basis);
    K4DFloatMatrix r = basis;
    // The order of the products matters. When target equals original, those two cancel, then basis
    // and its inverse, and only shift remains: the bone sits unrotated at its accumulated rest
    // position.
    r.Multiply(target).Multiply(originalInverse).Multiply(basisInverse).Multiply(shift);
    const K3DMatrix m(r.m[0][0], r.m[0][1], r.m[0][2], r.m[1][0], r.m[1][1], r.m[1][2], r.m[2][0], r.m[2][1],
                      r.m[2][2]);
    SetModelTransform(m, K3DVector(r.m[0][3], r.m[1][3], r.m[2][3]));
}

void K3DModelBoneSpace::RotateKeepingChildren(const K3DMatrix &r, K3DVector *pVector)
{
    // The old matrix is needed again after the update, for the compensation.
    const K3DMatrix old = m_matLocal;
    m_matLocal = r * old;
    // new x (new^-1 x old) x child equals old x child, so each child keeps its orientation, and
    // deeper bones need no change. Child positions aren't compensated, so their joints still swing
    // with this bone.
    const K3DMatrix compensation = m_matLocal.Inverse() * old;
    for (uint32_t i = 0; i < GetSpaceCount(); ++i)
    {
        K3DModelBoneSpace *pChild = k3dChildBone(this, i);
        if (pChild != nullptr)
            pChild->m_matLocal = compensation * pChild->m_matLocal;
    }
    if (pVector != nullptr)
        compensation.TransformVector(*pVector);
}

void K3DModelBoneSpace::ExpandBoundingBox(K3DVector &vMin, K3DVector &vMax, const K3DMatrix &parent,
                                          const K3DVector &parentPos)
{
    // The box is only widened, so the caller has to start it with a valid or inverted-extreme
    // range. The frame returned for a bone is the one its children receive.
    k3dWalkBones(this, K3DBoneFrame{parent, parentPos}, [&](K3DModelBoneSpace *pBone, const K3DBoneFrame &frame) {
        K3DBoneFrame own;
        frame.m.TransformVector(own.p, Sum(pBone->m_vLocal, pBone->m_vOffset));
        own.p = Sum(own.p, frame.p);
        own.m = frame.m * pBone->m_matLocal;
        K3DVector tip;
        // The handle is in the bone's own frame, so it is turned by the full matrix and then added
        // to the joint.
        own.m.TransformVector(tip, pBone->m_vHandle);
        Widen(vMin, vMax, own.p);
        Widen(vMin, vMax, Sum(own.p, tip));
        return own;
    });
}

// Tree queries ---------------------------------------------------------------

K3DModelBoneSpace *K3DModelBoneSpace::GetParentBone() const
{
    // Reads the owner, not the parent space reference, so a re-parented bone keeps its place in
    // the bone tree for all these walks.
    return KSystem::TypedCast<K3DModelBoneSpace>(m_refOwner.GetReference());
}

bool K3DModelBoneSpace::IsAncestorOf(const K3DModelBoneSpace *pBone) const
{
    if (pBone == nullptr)
        return false;
    const K3DModelBoneSpace *pParent = pBone->GetParentBone();
    // An ancestor farther up than the depth limit is reported as false.
    for (uint32_t depth = 0; pParent != nullptr && depth < k3dMaxBoneDepth; ++depth)
    {
        if (pParent == this)
            return true;
        pParent = pParent->GetParentBone();
    }
    return false;
}

void K3DModelBoneSpace::CollectBoneIndices(KSystem::KArray<int> &out, K3DModelBoneSpace *const *list, uint32_t count)
{
    // Results are appended to what out already holds. A bone listed twice yields only its first
    // index.
    k3dWalkBones(this, [&](K3DModelBoneSpace *pBone) {
        for (uint32_t i = 0; i < count; ++i)
            if (list[i] == pBone)
            {
                out.Add((int)i);
                break;
            }
    });
}

uint32_t K3DModelBoneSpace::CountWeightedBones(uint32_t first, const K3DBoneVertexMask &mask)
{
    uint32_t n = 0;
    k3dWalkBones(this, [&](K3DModelBoneSpace *pBone) {
        if (pBone->HasWeightInMask(first, mask))
            ++n;
    });
    return n;
}

// Accessors, physics material ------------------------------------------------

void K3DModelBoneSpace::SetOriginalMatrix(const float matrix[16])
{
    // Leaves flagOriginalMatrix alone; the 4x4 SetModelTransform uses this matrix only while that
    // flag is set.
    std::memcpy(m_matOriginal, matrix, sizeof m_matOriginal);
}

void K3DModelBoneSpace::PropagatePhysMaterial(bool fWithRefId)
{
    // Since a child is overwritten before its own turn as parent, this bone's flag and material
    // reach the whole subtree.
    k3dWalkBones(this, [&](K3DModelBoneSpace *pBone) {
        // An empty id is not passed on, so a child keeps its own id and hands that one down
        // instead.
        const bool fRefId = fWithRefId && pBone->m_physRefId.GetLength() != 0;
        for (uint32_t i = 0; i < pBone->GetSpaceCount(); ++i)
        {
            K3DModelBoneSpace *pChild = k3dChildBone(pBone, i);
            if (pChild == nullptr)
                continue;
            // Parent flags 0x1 and child flags 0x210 give 0x211; a parent without the bit clears
            // it in the child.
            pChild->m_flags = (pChild->m_flags & ~flagPhysics) | (pBone->m_flags & flagPhysics);
            pChild->m_phys = pBone->m_phys;
            if (fRefId)
                pChild->m_physRefId = pBone->m_physRefId;
        }
    });
}

void K3DModelBoneSpace::SavePhysicsWeights()
{
    k3dWalkBones(this, [](K3DModelBoneSpace *pBone) {
        // Save before resetting. A weight of 0.3 becomes previous 0.3 and current 1; a second call
        // with no new weight set makes the previous one 1 as well.
        pBone->m_physWeightPrev = pBone->m_physWeight;
        pBone->m_physWeight = 1.0;
    });
}

// Effective bones ------------------------------------------------------------

int K3DModelBoneSpace::AddEffectiveBone(EffectiveBone *pRecord)
{
    return m_effectiveBones.Add(pRecord);
}

int K3DModelBoneSpace::InsertEffectiveBone(uint32_t index, EffectiveBone *pRecord)
{
    // With three records, index 9 becomes 3 and the record goes at the end.
    if (index > m_effectiveBones.GetLength())
        index = m_effectiveBones.GetLength();
    return m_effectiveBones.InsertAt(index, pRecord) < 0 ? KSystem::statusFailed : KSystem::statusSuccess;
}

int K3DModelBoneSpace::FindEffectiveBone(const wchar_t *pwszName) const
{
    for (uint32_t i = 0; i < m_effectiveBones.GetLength(); ++i)
    {
        const EffectiveBone *pRecord = m_effectiveBones[i];
        if (pRecord == nullptr)
            continue;
        if (pwszName == nullptr ? pRecord->name.GetLength() == 0 : pRecord->name.Compare(pwszName) == 0)
            return (int)i;
    }
    return -1;
}

int K3DModelBoneSpace::FindEffectiveBoneRecord(const EffectiveBone *pRecord) const
{
    // Compares pointers, not names, and unlike the search by name it doesn't skip null entries: a
    // null argument finds the first of them.
    for (uint32_t i = 0; i < m_effectiveBones.GetLength(); ++i)
        if (m_effectiveBones[i] == pRecord)
            return (int)i;
    return -1;
}

// Mesh matrices --------------------------------------------------------------

int K3DModelBoneSpace::SetMeshMatrix(int32_t meshId, const float inverse[16], const float relative[16])
{
    // Both matrices are copied before the list is touched, so the arguments may point into the
    // list's own entries even if Add moves its storage.
    MeshMatrix entry;
    entry.meshId = meshId;
    std::memcpy(entry.inverse, inverse, sizeof entry.inverse);
    std::memcpy(entry.relative, relative, sizeof entry.relative);
    for (uint32_t i = 0; i < m_meshMatrices.GetLength(); ++i)
        if (m_meshMatrices[i].meshId == meshId)
        {
            m_meshMatrices[i] = entry;
            return KSystem::statusSuccess;
        }
    return m_meshMatrices.Add(entry) < 0 ? KSystem::statusFailed : KSystem::statusSuccess;
}

void K3DModelBoneSpace::CopyMeshMatrix(int32_t newId, int32_t sourceId)
{
    int source = -1;
    // The scan has to run to the end even after a source is found, because a later entry may
    // already have newId, and that one must stay unchanged.
    for (uint32_t i = 0; i < m_meshMatrices.GetLength(); ++i)
    {
        if (m_meshMatrices[i].meshId == newId)
            return;
        if (m_meshMatrices[i].meshId == sourceId)
            source = (int)i;
    }
    if (source < 0)
        return;
    // A copy, not a reference, since Add may move the storage that a reference would point into.
    MeshMatrix entry = m_meshMatrices[(uint32_t)source];
    entry.meshId = newId;
    // Out of memory leaves the mesh without its binding, as if the source
    // had none: the bone then skins nothing of it.
    m_meshMatrices.Add(entry);
}

const K3DModelBoneSpace::MeshMatrix *K3DModelBoneSpace::GetMeshMatrices(uint32_t &count) const
{
    count = m_meshMatrices.GetLength();
    // This is the list's own storage, so the pointer holds only until entries are added or
    // removed.
    return m_meshMatrices.GetBuffer();
}

} // namespace KovaraGL
