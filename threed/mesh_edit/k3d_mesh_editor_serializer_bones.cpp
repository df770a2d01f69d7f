// The mesh editor item's bone layers (cleared, matrices stored, created
// from a tree of bone spaces by distance) and the baking of its instances
// into patches of its model.
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <vector>

namespace KovaraGL {

namespace {

// A placement (rotation, position) in the item's frame as a 4 x 4 matrix,
// rows [R | p].
K4DFloatMatrix FloatPlacement(const K3DMatrix &r, const K3DVector &p)
{
    // The translation sits in the fourth column, the place where TransformPatchByInstance reads it
    // from, and the last row is fixed at 0, 0, 0, 1.
    return K4DFloatMatrix(r.m00, r.m01, r.m02, p.x, r.m10, r.m11, r.m12, p.y, r.m20, r.m21, r.m22, p.z, 0, 0, 0, 1);
}

// The bone's global transform in the item's frame: inverse(item) · bone.
struct ItemFrame
{
    // Takes the item's transform once, so an ItemFrame held across a loop gives every bone and
    // point the same frame. The qualified call bypasses any override further down the class
    // hierarchy.
    explicit ItemFrame(K3DSceneComposer::ItemCommonSerializer &item)
    {
        item.ItemCommonSerializer::GetGlobalTransform(m_rotation, m_position);
        m_inverse.InverseOf(m_rotation);
    }
    // The position is subtracted before the inverse rotation is applied; the other order would
    // rotate about the wrong origin. With an unrotated item at (10, 0, 0), the global point (12,
    // 0, 0) becomes (2, 0, 0).
    K3DVector Point(const K3DVector &v) const
    {
        K3DVector r;
        m_inverse.TransformVector(r, K3DVector(v.x - m_position.x, v.y - m_position.y, v.z - m_position.z));
        return r;
    }
    // Rotates only: a direction has no place, so the item's position must not enter.
    K3DVector Direction(const K3DVector &v) const
    {
        K3DVector r;
        m_inverse.TransformVector(r, v);
        return r;
    }
    K4DFloatMatrix BoneMatrix(K3DSceneSpace &bone) const
    {
        K3DMatrix m;
        K3DVector p;
        bone.GetGlobalTransform(m, p);
        return FloatPlacement(m_inverse * m, Point(p));
    }

    K3DMatrix m_rotation;
    K3DVector m_position;
    K3DMatrix m_inverse;
};

// A layer without info counts as an ordinary weight layer, so callers that get true may
// dereference the info.
bool IsBoneLayer(const K3DMeshEditor &model, uint32_t layer)
{
    const K3DMeshEditor::WeightLayerInfo *pInfo = model.GetWeightLayerInfo(layer);
    return pInfo != nullptr && (pInfo->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) != 0;
}

K3DFloatVector Float(const K3DVector &v)
{
    return K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
}

} // namespace

// Walks all weight layers and refreshes the matrix of those whose name still resolves to a space.
// A bone layer whose space is not found keeps the matrix it had.
void K3DMeshEditorSerializer::StoreBoneMatrices(K3DSceneComposer::Composition *pComposition)
{
    if (pComposition == nullptr)
        return;
    const ItemFrame frame(*this);
    for (uint32_t i = 0; i < m_editor.GetWeightLayerCount(); ++i)
    {
        const wchar_t *pwszName = m_editor.GetWeightLayerName(i);
        if (!IsBoneLayer(m_editor, i) || pwszName == nullptr)
            continue;
        K3DSceneSpace *pBone = pComposition->FindItemByPath(pwszName);
        if (pBone == nullptr)
            continue;
        // The whole record is copied and written back with only the matrix replaced, so the flag
        // that marks it as a bone layer survives.
        K3DMeshEditor::WeightLayerInfo info = *m_editor.GetWeightLayerInfo(i);
        info.matrix = frame.BoneMatrix(*pBone);
        m_editor.SetWeightLayerInfo(i, info);
    }
    MarkForRebuild();
}

// Adds the root's own segment before descending, so a parent precedes its children in the array.
// Head and direction are stored in item space, the space of the patch positions they are later
// compared with.
void K3DMeshEditorSerializer::CollectBoneSegments(K3DSceneComposer::Composition *pComposition, K3DSceneSpace *pRoot,
                                                  KSystem::KObjectArray<BoneSegment> &segments)
{
    K3DBoneSerializer *pBone = KSystem::TypedCast<K3DBoneSerializer>(pRoot);
    if (pComposition == nullptr || pBone == nullptr)
        return;
    // The name becomes the layer's name and the key for finding the space again, so a bone without
    // one can't be used.
    const wchar_t *pwszName = pBone->GetId();
    if (pwszName == nullptr || *pwszName == 0)
        return;
    const ItemFrame frame(*this);
    K3DMatrix m;
    K3DVector p;
    pRoot->GetGlobalTransform(m, p);
    // The handle is an offset from the bone's head, hence it is turned by the bone's rotation
    // without adding the position. The length is taken in item space, before normalizing.
    K3DVector vHandle;
    m.TransformVector(vHandle, pBone->GetBoneHandle());
    K3DVector vDirection = frame.Direction(vHandle);
    const double length = vDirection.Length();
    // A zero handle keeps a zero direction, which makes the projection in CreateBoneLayers 0 and
    // the distance simply that to the head.
    if (length > 0)
        vDirection.Normalize();
    BoneSegment *pSegment = new BoneSegment;
    pSegment->head = Float(frame.Point(p));
    pSegment->direction = Float(vDirection);
    pSegment->length = (float)length;
    pSegment->name.SetString(pwszName);
    // -1 means no layer yet; CreateBoneLayers fills it in when the first point needs this bone.
    pSegment->layer = -1;
    segments.Add(pSegment);
    // A child that is not a bone is passed over together with everything below it.
    for (uint32_t i = 0; i < pRoot->GetSpaceCount(); ++i)
        if (K3DBoneSerializer *pChild = KSystem::TypedCast<K3DBoneSerializer>(pRoot->GetSpaceAt(i)))
            CollectBoneSegments(pComposition, static_cast<K3DSceneSpace *>(pChild), segments);
}

// For each point, measures the distance to every segment, turns the distances into weights and
// writes the normalized shares. New layers are appended behind the existing ones; nothing is
// cleared here.
void K3DMeshEditorSerializer::CreateBoneLayers(K3DSceneComposer::Composition *pComposition, K3DSceneSpace *pRoot)
{
    KSystem::KObjectArray<BoneSegment> segments;
    CollectBoneSegments(pComposition, pRoot, segments);
    const uint32_t nBones = segments.GetLength();
    // Without a bone there is no nearest distance: the layers stay cleared.
    if (nBones == 0)
        return;
    const ItemFrame frame(*this);
    std::vector<float> distances(nBones), weights(nBones);
    for (uint32_t i = 0; i < m_editor.GetPatchCount(); ++i)
    {
        K3DMeshEditor::Patch *pPatch = m_editor.GetPatchAt(i);
        for (uint32_t point = 0; point < pPatch->GetPointCount(); ++point)
        {
            const K3DFloatVector v = pPatch->GetPosition(point);
            float nearest = 0;
            for (uint32_t b = 0; b < nBones; ++b)
            {
                const BoneSegment &bone = *segments.GetAt(b);
                float d[3] = {v.x - bone.head.x, v.y - bone.head.y, v.z - bone.head.z};
                // The projection of the point on the bone's axis, clamped to the segment. With the
                // head at the origin, direction (1, 0, 0) and length 2, point (3, 1, 0) has t = 3,
                // is measured from the tip at 2, and gets the distance 1.41. At t of 0 or less, d
                // stays the offset from the head.
                const float t = d[0] * bone.direction.x + d[1] * bone.direction.y + d[2] * bone.direction.z;
                if (t > 0)
                {
                    const float along = std::min(t, bone.length);
                    d[0] -= bone.direction.x * along;
                    d[1] -= bone.direction.y * along;
                    d[2] -= bone.direction.z * along;
                }
                distances[b] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                if (b == 0 || distances[b] < nearest)
                    nearest = distances[b];
            }
            float sum = 0;
            for (uint32_t b = 0; b < nBones; ++b)
            {
                const float distance = distances[b];
                // The nearest bone weighs 1, falling linearly to 0 at 1.25 times its distance.
                // With nearest 2, a bone at 2.25 gets 1 - (4.5 - 4) = 0.5, and the shares become
                // 2/3 and 1/3. A point lying on a bone has nearest 0; the first two tests then
                // keep it away from the division.
                if (distance <= nearest)
                    weights[b] = 1;
                else if (distance < 1.25f * nearest)
                    weights[b] = 1 - (distance * 4 / nearest - 4);
                else
                    weights[b] = 0;
                sum += weights[b];
            }
            for (uint32_t b = 0; b < nBones; ++b)
            {
                if (weights[b] == 0)
                    continue;
                BoneSegment &bone = *segments.GetAt(b);
                // The layer is created on first use and its index kept in the segment, so later
                // points and patches share it, and a bone that no point is close to gets none.
                if (bone.layer < 0)
                {
                    const uint32_t layer = m_editor.GetWeightLayerCount();
                    m_editor.InsertWeightLayer(layer, bone.name.GetTerminatedText());
                    K3DMeshEditor::WeightLayerInfo info;
                    info.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
                    if (K3DSceneSpace *pSpace = pComposition->FindItemByPath(bone.name.GetTerminatedText()))
                        info.matrix = frame.BoneMatrix(*pSpace);
                    m_editor.SetWeightLayerInfo(layer, info);
                    bone.layer = (int32_t)layer;
                }
                // The nearest bone contributes 1, so the sum is not zero here and the point's new
                // shares add up to 1.
                pPatch->SetWeight(point, (uint32_t)bone.layer, weights[b] / sum);
                pPatch->SetModified();
            }
        }
    }
    MarkForRebuild();
}

// Baking the instances ------------------------------------------------------------

void K3DMeshEditorSerializer::TransformPatchByInstance(K3DMeshEditor::Patch &patch, const K4DFloatMatrix &matrix,
                                                       const Color3D &color)
{
    const float(*m)[4] = matrix.m;
    for (uint32_t point = 0; point < patch.GetPointCount(); ++point)
    {
        const K3DFloatVector v = patch.GetPosition(point);
        patch.SetPosition(point, K3DFloatVector(m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z + m[0][3],
                                                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z + m[1][3],
                                                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z + m[2][3]));
        // Normals take the 3 x 3 part without the translation and are brought back to unit length,
        // since a scaled instance would stretch them: a scale of 2 turns (0, 0, 1) into (0, 0, 2),
        // then back. A zero normal stays zero.
        const K3DFloatVector n = patch.GetNormal(point);
        K3DFloatVector r(m[0][0] * n.x + m[0][1] * n.y + m[0][2] * n.z, m[1][0] * n.x + m[1][1] * n.y + m[1][2] * n.z,
                         m[2][0] * n.x + m[2][1] * n.y + m[2][2] * n.z);
        const float length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        if (length > 0)
            r = K3DFloatVector(r.x / length, r.y / length, r.z / length);
        patch.SetNormal(point, r);
        const K3DMeshEditor::Patch::ColorPair colors = patch.GetColors(point);
        // Combine changes its object, so each point starts from a fresh copy of the instance's
        // colour.
        Color3D combined = color;
        combined.Combine(Color3D(colors.color, colors.color2));
        patch.SetColors(point, combined.rgbMul, combined.rgbAdd);
    }
    patch.MarkGeometry();
}

void K3DMeshEditorSerializer::BakeInstancesToMesh()
{
    KSystem::KArray<K4DFloatMatrix> matrices;
    KSystem::KArray<Color3D> colors;
    {
        // The lock covers only the copying of the list; the patch work below runs on the local
        // arrays without holding up emitters.
        InstanceLock lock(m_lock);
        for (uint32_t a = 0; a < m_instances.GetCount(); ++a)
        {
            matrices.Add(m_instances.GetMatrices()[a]);
            colors.Add(m_instances.GetColors()[a]);
        }
    }
    const uint32_t n = matrices.GetLength();
    // The original patches are noted before any copy is added, so that copies are not copied
    // again.
    const uint32_t nPatches = m_editor.GetPatchCount();
    std::vector<K3DMeshEditor::Patch *> originals;
    for (uint32_t i = 0; i < nPatches; ++i)
        originals.push_back(m_editor.GetPatchAt(i));

    // The copies must be made before instance 0 moves the originals, or its transform would enter
    // every copy. Three instances of two patches give four copies plus the two originals, six
    // patches in all; a patch "Box" yields "Box1" and "Box2".
    for (uint32_t a = 1; a < n; ++a)
        for (K3DMeshEditor::Patch *pSource : originals)
        {
            K3DMeshEditor::Patch *pCopy = CreatePatch();
            if (pCopy == nullptr)
                continue;
            pCopy->CopyFrom(*pSource);
            // The source's name with the instance index appended.
            KSystem::KString strName(pSource->GetName());
            wchar_t digits[16];
            swprintf(digits, 16, L"%u", a);
            strName.AppendText(digits);
            pCopy->SetName(strName.GetTerminatedText());
            TransformPatchByInstance(*pCopy, *matrices.GetAt(a), *colors.GetAt(a));
            AddPatch(pCopy);
        }

    // With an empty list the patches stay where they are, though the list still ends up with one
    // identity instance.
    if (n != 0)
    {
        // A sorted duplicate leaves the original order alone; points go into the set by ascending
        // patch address, then by point index.
        std::vector<K3DMeshEditor::Patch *> sorted = originals;
        std::sort(sorted.begin(), sorted.end(),
                  [](K3DMeshEditor::Patch *a, K3DMeshEditor::Patch *b) { return (uintptr_t)a < (uintptr_t)b; });
        K3DSelectPointSet points;
        for (K3DMeshEditor::Patch *pPatch : sorted)
        {
            TransformPatchByInstance(*pPatch, *matrices.GetAt(0), *colors.GetAt(0));
            for (uint32_t point = 0; point < pPatch->GetPointCount(); ++point)
                points.Add(K3DMeshEditor::SelectPoint{pPatch, point, 1.0f});
        }
        // Sent once, after all the original patches have moved.
        NotifyUpdateVertex(points);
    }

    // The patches now carry the instance transforms, so the list must drop them, or they would be
    // applied a second time when drawing.
    InstanceLock lock(m_lock);
    m_instances.RemoveAll();
    m_instances.InsertFront(K4DFloatMatrix(1, 1, 1, 1), Color3D(0xFFFFFFFFu, 0));
    m_collisionDirty = 1;
    MarkForRebuild();
}

} // namespace KovaraGL
