// Bones, pose tracks and markers of a composition bake: spaces that carry
// meshes, bone spaces and animated items become bones of the model; the
// composition's timeline is sampled frame by frame into the joints and the
// visibility tracks of one pose; marker items become model markers placed
// relative to their bone.
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene_space.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

// Turns a tree of composition serializers into model bones, sampled tracks and markers, with the
// bone list in the bake context as the state the steps share. k3dBuildBoneSpaces descends the
// tree, enters a bone under its serializer and samples the sequences into the pose; since it
// handles children first, a bone's parent may not exist yet when the bone is made.
// k3dLinkBoneSpaces therefore has to run after the whole descent, when it can look up each parent
// and attach the bone. k3dAddMarkerItem searches the same list, so markers also need the descent
// finished, though not the linking.
typedef K3DSceneComposer SC;

// Gives 0 when there is no composition or no info, so the sampling loops then run zero times and
// yield empty tracks instead of failing.
uint32_t FrameCount(SC::Composition *pComposition)
{
    SC::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
    return pInfo != nullptr ? (uint32_t)pInfo->GetTotalFrames() : 0;
}

SC::Sequencer *SequenceOf(SC::CommonSerializer *pCommon, int nIndex)
{
    return pCommon != nullptr ? pCommon->GetSequencer(nIndex) : nullptr;
}

// One of the three sequences is enough; a pose weight sequence does not count as animation here.
bool HasTransformSequence(SC::CommonSerializer *pCommon)
{
    return SequenceOf(pCommon, SC::CommonSerializer::paramPosition) != nullptr ||
           SequenceOf(pCommon, SC::CommonSerializer::paramRotation) != nullptr ||
           SequenceOf(pCommon, SC::CommonSerializer::paramZoom) != nullptr;
}

// Both conditions must hold. A mesh that has bones enabled but no bound bone layer counts as
// unskinned and can get a bone of its own.
bool IsSkinned(K3DMeshEditorSerializer *pItem)
{
    return pItem != nullptr && pItem->IsBoneEnabled() && pItem->IsBoneLayerBound();
}

bool IsMeshItem(SC::ItemSerializer *pItem)
{
    return KSystem::TypedCast<K3DMeshEditorSerializer>(pItem) != nullptr ||
           KSystem::TypedCast<K3DMeshBufferItemSerializer>(pItem) != nullptr ||
           KSystem::TypedCast<K3DIndirectMeshBuilderSerializer>(pItem) != nullptr;
}

// The outputs are reset first, so a null serializer, such as the missing parent of a top item,
// reads as identity at the origin.
void GlobalOf(SC::ItemSerializer *pSerializer, K3DMatrix &m, K3DVector &p)
{
    m = K3DMatrix(1.0, 1.0, 1.0);
    p = K3DVector();
    if (pSerializer != nullptr)
        pSerializer->GetGlobalTransform(m, p);
}

// The bone of a serializer made a bone, by its own key.
K3DModelBoneSpace *BoneOf(const K3DBakeBoneList &bones, SC::ItemSerializer *pSerializer)
{
    const K3DBakeBone *pEntry = bones.Find(pSerializer);
    return pEntry != nullptr ? pEntry->m_pBone : nullptr;
}

// The settings of a bone space item copied into its bone.
void CopyBoneSettings(K3DModelBoneSpace &bone, K3DBoneSerializer &item, const K3DMatrix &matBake,
                      const K3DMatrix &matParent, const K3DMatrix &matOwn)
{
    uint32_t nFlags = 0;
    if (item.IsPhysicsEnabled())
        nFlags |= 0x1;
    if (item.GetParameterBool(K3DBoneSerializer::paramDisableBoneCollision))
        nFlags |= 0x10;
    bone.SetFlags(nFlags);

    K3DBonePhysMaterial physics = item.GetPhysics();
    physics.ex_flags1 = k3dBakeCollisionMask(physics.ex_flags1);
    bone.SetPhysMaterial(physics);

    K3DBoneIKParameter ik = bone.GetIKParameter();
    // A bend direction of practically zero length has no usable axis, so both direction flags stay
    // off in that case even if the item switches them on.
    const K3DVector vBend = item.GetBendDir();
    const bool fBend = vBend.Length() > 1e-7;
    if (item.GetParameterBool(K3DBoneSerializer::paramEnableBendDir) && fBend)
        ik.flags |= K3DBoneIKParameter::flagBendDirection;
    if (item.GetParameterBool(K3DBoneSerializer::paramUseParentAxis) && fBend)
        ik.flags |= K3DBoneIKParameter::flagParentAxis;
    if (item.GetParameterBool(K3DBoneSerializer::paramIkTerminate))
        ik.flags |= K3DBoneIKParameter::flagTerminate;
    // Set without a condition, unlike the flags above, because maxBent is filled from the item in
    // every case.
    ik.flags |= K3DBoneIKParameter::flagMaxBent;
    ik.weight = (float)item.GetParameterReal(K3DBoneSerializer::paramBendWeight);
    ik.maxBent = (float)item.GetParameterReal(K3DBoneSerializer::paramBendMaxAngle);
    // The bend direction goes through the parent's global matrix, while the handle further down
    // goes through the bone's own. Swapping the two would turn them by the wrong frame.
    const K3DVector vDir = k3dBakeApply(matBake * matParent, vBend);
    ik.bendDir[0] = (float)vDir.x;
    ik.bendDir[1] = (float)vDir.y;
    ik.bendDir[2] = (float)vDir.z;
    bone.SetIKParameter(ik);

    bone.SetHandle(k3dBakeApply(matBake * matOwn, item.GetBoneHandle()));
    float original[16];
    const K4DMatrix &org = item.GetOrgMatrix();
    // Flattens row by row: k = 6 reads org.m[1][2], since 6 / 4 = 1 and 6 % 4 = 2.
    for (int k = 0; k < 16; ++k)
        original[k] = (float)org.m[k / 4][k % 4];
    bone.SetOriginalMatrix(original);
    bone.SetPhysRefId(KSystem::KString(k3dBakeText(item.GetPhysMaterialName())));
}

} // namespace

// Marks a mask whose low 16 bits are not all zero by setting bit 16. 0x0005 becomes 0x10005,
// 0x10005 stays as it is, and a mask with empty low bits is returned unchanged.
uint32_t k3dBakeCollisionMask(uint32_t nMask)
{
    // The bone space's setters already keep bit 16 set beside a non-zero
    // mask; adding it again would carry into bit 17 and lose the mark.
    return (nMask & 0xFFFFu) != 0 ? (nMask | 0x10000u) : nMask;
}

// Samples one entry per whole frame, 1 for visible and 0 for hidden. A null sequence gives a track
// of zeros, not a visible one.
K3DPoseMeshSelector *k3dBuildVisibilityTrack(SC::Composition *pComposition, SC::Sequencer *pVisible)
{
    K3DPoseMeshSelector *pTrack = new K3DPoseMeshSelector;
    if (pTrack == nullptr)
        return nullptr;
    const uint32_t n = FrameCount(pComposition);
    for (uint32_t i = 0; i < n; ++i)
        pTrack->m_sequence.Add(pVisible != nullptr && pVisible->GetBoolAt((double)i) ? 1 : 0);
    // The track's resting state is that of frame 0. The count is tested first because an empty
    // track has no entry to read.
    pTrack->m_visible = n != 0 && *pTrack->m_sequence.GetAt(0) != 0;
    return pTrack;
}

// Builds one matrix per frame, relative to the bone's local position, so the caller must set that
// position before calling. Without a position, rotation or zoom sequence the result is null, and a
// pose weight sequence alone does not change that.
K3DPoseJoint *k3dBuildJointAnimation(SC::Composition *pComposition, K3DModelBoneSpace *pBone, SC::Sequencer *pPosition,
                                     SC::Sequencer *pRotation, SC::Sequencer *pZoom, SC::Sequencer *pPoseWeight)
{
    if (pPosition == nullptr && pRotation == nullptr && pZoom == nullptr)
        return nullptr;
    K3DPoseJoint *pJoint = new K3DPoseJoint;
    if (pJoint == nullptr)
        return nullptr;
    const uint32_t n = FrameCount(pComposition);
    const K3DVector vLocal = pBone != nullptr ? pBone->GetLocalPosition() : K3DVector();
    const float b[3] = {(float)vLocal.x, (float)vLocal.y, (float)vLocal.z};
    for (uint32_t i = 0; i < n; ++i)
    {
        const double t = (double)i;
        K3DMatrix r(1.0, 1.0, 1.0);
        if (pRotation != nullptr)
            pRotation->GetMatrixAt(r, t);
        K3DVector z(1, 1, 1);
        if (pZoom != nullptr)
            pZoom->GetVectorAt(z, t);
        K3DVector p;
        if (pPosition != nullptr)
            pPosition->GetVectorAt(p, t);
        const float rows[3][3] = {{(float)r.m00, (float)r.m01, (float)r.m02},
                                  {(float)r.m10, (float)r.m11, (float)r.m12},
                                  {(float)r.m20, (float)r.m21, (float)r.m22}};
        const float zoom[3] = {(float)z.x, (float)z.y, (float)z.z};
        const float position[3] = {(float)p.x, (float)p.y, (float)p.z};
        K4DFloatMatrix frame(1, 1, 1, 1);
        for (int row = 0; row < 3; ++row)
        {
            // Each column is scaled by its own zoom factor, which is rotation times scale: the
            // zoom acts along the bone's own axes before the rotation turns them.
            for (int col = 0; col < 3; ++col)
                frame.m[row][col] = rows[row][col] * zoom[col];
            // Stores the displacement from the bone, not the position. With the bone at x = 10 and
            // a sampled x of 12 the entry is 2. Without a position sequence it is 0, so the bone
            // keeps its place.
            frame.m[row][3] = pPosition != nullptr ? position[row] - b[row] : 0.0f;
        }
        frame.m[3][0] = frame.m[3][1] = frame.m[3][2] = 0.0f;
        frame.m[3][3] = 1.0f;
        pJoint->m_matrixTrack.Add(frame);
        // Added in the same pass as the matrix, so when a weight sequence exists both tracks have
        // equal length and share the frame index.
        if (pPoseWeight != nullptr)
            pJoint->m_physBlendTrack.Add((float)pPoseWeight->GetRealAt(t));
    }
    return pJoint;
}

// Returns bits that tell the caller what lies below: 1 for a space made a bone, 2 for an unskinned
// mesh, 4 for an animated space. Bits 1 and 2 make the enclosing space a bone too, so the chain
// has no gap up to the starting space, which is called with fChild false and gets no bone itself.
int k3dBuildBoneSpaces(const K3DBakeContext &context, K3DModelPose *pPose, SC::SpaceSerializer *pSpace, bool fChild,
                       const K3DMatrix &matBake, const K3DVector &vOffset)
{
    if (pSpace == nullptr)
        return 0;
    K3DModelBuffer &model = *context.pModel;
    SC::Composition *pComposition = context.pComposition;
    int r = 0;
    K3DSceneSpace *pBound = pSpace->GetBoundSpace();
    if (pBound != nullptr)
    {
        // Hidden spaces take part: bones ignore visibility.
        for (uint32_t i = 0; i < pBound->GetSpaceCount(); ++i)
            if (SC::SpaceSerializer *pChildSpace = SC::SpaceSerializer::SerializerOf(pBound->GetSpaceAt(i)))
                r |= k3dBuildBoneSpaces(context, pPose, pChildSpace, true, matBake, vOffset);
        for (uint32_t i = 0; i < pBound->GetItemCount(); ++i)
        {
            SC::ItemSerializer *pItem = SC::SpaceSerializer::SerializerOfItem(pBound->GetItemAt(i));
            // Child spaces belong to the loop above; taking one here as well would process it a
            // second time as an item.
            if (pItem == nullptr || KSystem::TypedCast<SC::SpaceSerializer>(pItem) != nullptr)
                continue;
            SC::CommonSerializer *pCommon = KSystem::TypedCast<SC::CommonSerializer>(pItem);
            const bool fSkinned = IsSkinned(KSystem::TypedCast<K3DMeshEditorSerializer>(pItem));
            const wchar_t *pwszName = k3dBakeText(pItem->GetId());
            if (pCommon != nullptr && HasTransformSequence(pCommon) && !fSkinned)
            {
                // The bone stands at the item's local position, and the
                // joint's offsets are taken against it.
                K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
                if (pBone != nullptr)
                    if (K3DSceneSpaceInfo *pRecord = pCommon->GetItemRecord())
                        pBone->SetLocalPosition(pRecord->m_vLocal);
                K3DPoseJoint *pJoint =
                    pBone != nullptr
                        ? k3dBuildJointAnimation(pComposition, pBone,
                                                 SequenceOf(pCommon, SC::CommonSerializer::paramPosition),
                                                 SequenceOf(pCommon, SC::CommonSerializer::paramRotation),
                                                 SequenceOf(pCommon, SC::CommonSerializer::paramZoom), nullptr)
                        : nullptr;
                // The list entry comes first: pose and model receive the pair only once it is
                // registered, because linking finds bones through the list alone.
                if (pJoint != nullptr && context.pBones->Insert(pItem, pBone, pItem))
                {
                    pPose->SetJoint(pwszName, pJoint);
                    model.SetBone(pwszName, pBone);
                }
                else
                {
                    // Neither SetJoint nor SetBone has run on this path, so both objects still
                    // belong to this function. Either pointer may be null, which delete accepts.
                    delete pJoint;
                    delete pBone;
                }
            }
            if (IsMeshItem(pItem))
            {
                // A skinned mesh still gets its visibility track; being skinned only keeps it from
                // getting a bone and from setting bit 2.
                SC::Sequencer *pVisible = SequenceOf(pCommon, SC::CommonSerializer::paramVisible);
                if (pVisible != nullptr && *pwszName != 0)
                    if (K3DPoseMeshSelector *pTrack = k3dBuildVisibilityTrack(pComposition, pVisible))
                        pPose->SetMeshSelector(pwszName, pTrack);
                if (!fSkinned)
                    r |= 2;
            }
        }
    }

    const bool fAnimated = HasTransformSequence(pSpace);
    if (!fChild)
        return r;
    K3DBoneSerializer *pBoneItem = KSystem::TypedCast<K3DBoneSerializer>(pSpace);
    // A plain space without animation, and with neither a bone space nor an unskinned mesh below,
    // adds nothing to the skeleton and is left out.
    if (pBoneItem == nullptr && !fAnimated && (r & 3) == 0)
        return r;

    K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
    if (pBone == nullptr || !context.pBones->Insert(pSpace, pBone, pSpace))
    {
        // The space goes without a bone, but r still reports what was found below it, so the
        // spaces above can become bones.
        delete pBone;
        return r;
    }
    K3DMatrix G, Gp;
    K3DVector g, gp;
    GlobalOf(pSpace, G, g);
    GlobalOf(pSpace->GetParentSerializer(), Gp, gp);
    // Local position is the difference of two baked global origins, the space's and its parent's.
    // It must be set before the joint is built, which measures its offsets from it.
    K3DVector vLocal = k3dBakePlace(matBake, g, vOffset);
    vLocal -= k3dBakePlace(matBake, gp, vOffset);
    pBone->SetLocalPosition(vLocal);
    if (pBoneItem != nullptr)
        CopyBoneSettings(*pBone, *pBoneItem, matBake, Gp, G);

    const wchar_t *pwszName = k3dBakeText(pSpace->GetId());
    model.SetBone(pwszName, pBone);
    SC::Sequencer *pPoseWeight =
        pBoneItem != nullptr ? pBoneItem->GetSequencer(K3DBoneSerializer::paramPoseWeight) : nullptr;
    K3DPoseJoint *pJoint =
        k3dBuildJointAnimation(context.pComposition, pBone, SequenceOf(pSpace, SC::CommonSerializer::paramPosition),
                               SequenceOf(pSpace, SC::CommonSerializer::paramRotation),
                               SequenceOf(pSpace, SC::CommonSerializer::paramZoom), pPoseWeight);
    if (pJoint != nullptr)
    {
        // The item's constant weight is stored beside the sampled weight track, and only when a
        // joint exists to hold it.
        if (pBoneItem != nullptr)
            pJoint->m_physBlend = pBoneItem->GetPoseWeight();
        pPose->SetJoint(pwszName, pJoint);
    }
    // An unanimated bone space holding an animated space with an unskinned mesh sees 2 | 5 = 7
    // from that child and returns 7 | 1 = 7.
    return fAnimated ? (r | 5) : (r | 1);
}

// Tests the given serializer itself before its ancestors, and stops below the composition, which
// is never looked up. Null means no bone encloses it.
K3DModelBoneSpace *k3dFindOwnerBone(const K3DBakeBoneList &bones, SC::Composition *pComposition,
                                    SC::ItemSerializer *pSerializer)
{
    SC::ItemSerializer *pTop = pComposition;
    for (SC::ItemSerializer *p = pSerializer; p != nullptr && p != pTop; p = p->GetParentSerializer())
        if (K3DModelBoneSpace *pBone = BoneOf(bones, p))
            return pBone;
    return nullptr;
}

// Must run once per build: a second run would add vOffset to the top bones again.
void k3dLinkBoneSpaces(const K3DBakeContext &context, const K3DVector &vOffset)
{
    K3DModelBuffer &model = *context.pModel;
    for (const K3DBakeBone *pEntry : context.pBones->InCreationOrder())
    {
        K3DModelBoneSpace *pBone = pEntry->m_pBone;
        pBone->SetModelBuffer(&model);
        pBone->ResetWeightMap(&model);
        // The search starts at the parent, since starting at the source would find the bone itself
        // and attach it to itself.
        SC::ItemSerializer *pParent = pEntry->m_pSource != nullptr ? pEntry->m_pSource->GetParentSerializer() : nullptr;
        K3DModelBoneSpace *pParentBone = k3dFindOwnerBone(*context.pBones, context.pComposition, pParent);
        if (pParentBone == nullptr)
        {
            // Only a bone without a parent bone takes the offset; the others are attached to a
            // bone and would otherwise be shifted again at each level.
            K3DVector v = pBone->GetLocalPosition();
            v += vOffset;
            pBone->SetLocalPosition(v);
            model.GetBoneRoot().AddSpace(pBone);
        }
        else
            pParentBone->AddSpace(pBone);
    }
}

void k3dAddMarkerItem(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                      K3DMarkerItemSerializer *pMarker)
{
    // Markers are stored by id, so one without an id has no key and is dropped.
    if (pMarker == nullptr || *k3dBakeText(pMarker->GetId()) == 0)
        return;
    K3DModelBuffer::Marker *pEntry = new K3DModelBuffer::Marker;
    if (pEntry == nullptr)
        return;
    pEntry->m_nKind = pMarker->GetMarkerType();
    pEntry->m_nShape = pMarker->GetShapeType();
    pEntry->m_iCollider = pMarker->GetColliderClass();
    const K3DQuaternion q(pMarker->GetRotation());
    // Stored with the scalar part first: w, x, y, z.
    pEntry->m_q[0] = (float)q.w;
    pEntry->m_q[1] = (float)q.x;
    pEntry->m_q[2] = (float)q.y;
    pEntry->m_q[3] = (float)q.z;
    K3DVector vPosition;
    if (K3DSceneSpaceInfo *pRecord = pMarker->GetItemRecord())
        vPosition = pRecord->m_vLocal;

    K3DMatrix Gp;
    K3DVector gp;
    GlobalOf(pMarker->GetParentSerializer(), Gp, gp);
    const K3DMatrix D = matBake * Gp;
    // Lifts the local position into baked global space: D turns it, and the parent's baked origin
    // is the offset added. The bone's origin can then be subtracted in the same space.
    vPosition = k3dBakePlace(D, vPosition, k3dBakePlace(matBake, gp, vOffset));
    K3DVector vDirection = k3dBakeApply(D, pMarker->GetDirection());
    // A zero direction stays zero, as normalizing it would divide by zero.
    if (vDirection.Length() > 0)
        vDirection.Normalize();
    const K3DVector vScale = k3dBakeApply(D, pMarker->GetZoom());

    // Relative to the nearest bone above the marker.
    for (SC::ItemSerializer *p = pMarker; p != nullptr && p != context.pComposition; p = p->GetParentSerializer())
    {
        const K3DBakeBone *pBone = context.pBones->Find(p);
        if (pBone == nullptr)
            continue;
        K3DMatrix G;
        K3DVector g;
        GlobalOf(pBone->m_pSource, G, g);
        // Only the origin is taken off, not the bone's rotation: a marker at x = 7 under a bone at
        // x = 5 gets 2, along the baked axes.
        vPosition -= k3dBakePlace(matBake, g, vOffset);
        pEntry->m_strRefBone.SetString(k3dBakeText(pBone->m_pSource->GetId()));
        break;
    }
    const double position[3] = {vPosition.x, vPosition.y, vPosition.z};
    const double direction[3] = {vDirection.x, vDirection.y, vDirection.z};
    const double scale[3] = {vScale.x, vScale.y, vScale.z};
    // Narrowed to float only after the subtraction, so a small distance between two large
    // coordinates keeps its precision.
    for (int k = 0; k < 3; ++k)
    {
        pEntry->m_position[k] = (float)position[k];
        pEntry->m_direction[k] = (float)direction[k];
        pEntry->m_scale[k] = (float)scale[k];
    }
    pEntry->m_fpRadius = (float)pMarker->GetMarkerRadius();
    pEntry->m_fpLength = (float)pMarker->GetMarkerLength();
    context.Tables().SetMarker(pMarker->GetId(), pEntry);
}

} // namespace KovaraGL
