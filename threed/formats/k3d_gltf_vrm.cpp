// K3DModelGLTFImporter: the VRM 0.x extension.  Blend shape groups become
// static poses that set morph weights, spring bone groups switch on the
// bones' spring physics, and collider groups become sphere colliders among
// the model's markers.
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/formats/k3d_gltf_internal.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "threed/model/k3d_bone_phys_material.h"

#include <memory>

namespace KovaraGL {

namespace {

// The member of an object, a null value for a missing member or a value
// that is no object (the library's look-up asserts on those).
const tinygltf::Value &Member(const tinygltf::Value &object, const char *pszName)
{
    // The shared null lives for the whole run because it is returned by reference. Its type tests
    // for object, array, string and number all fail, so callers can chain look-ups and check only
    // the last value.
    static const tinygltf::Value null;
    if (!object.IsObject() || !object.Has(pszName))
        return null;
    return object.Get(pszName);
}

// The array counterpart of Member: a value that is no array, or an index past its end, gives a
// null value instead of tripping the library's checks.
const tinygltf::Value &Element(const tinygltf::Value &array, size_t index)
{
    static const tinygltf::Value null;
    if (!array.IsArray() || index >= array.ArrayLen())
        return null;
    return array.Get(static_cast<int>(index));
}

} // namespace

// Takes integers and reals alike; a missing member or one of another type gives the default, so a
// caller cannot tell an absent value from a malformed one.
double K3DModelGLTFImporter::GetNumberMember(const tinygltf::Value &object, const char *pszName, double fpDefault)
{
    const tinygltf::Value &value = Member(object, pszName);
    return value.IsNumber() ? value.GetNumberAsDouble() : fpDefault;
}

// Stricter than GetNumberMember: only a value stored as an integer counts, so 2 is taken while a
// real such as 2.5 gives the default rather than being cut to 2.
int64_t K3DModelGLTFImporter::GetIntegerMember(const tinygltf::Value &object, const char *pszName, int64_t nDefault)
{
    const tinygltf::Value &value = Member(object, pszName);
    return value.IsInt() ? value.GetNumberAsInt() : nDefault;
}

// Must run after the meshes are imported and the bones exist: binds are resolved through the node
// records' mesh names and the meshes' morph target names, springs and colliders through the
// records' bones. The results of the two steps are dropped, so a broken part of the extension does
// not fail the import.
int K3DModelGLTFImporter::ImportVRM()
{
    auto vrm = m_document->extensions.find("VRM");
    if (vrm == m_document->extensions.end())
        vrm = m_document->extensions.find("vrm");
    // A document without the extension is an ordinary glTF model, hence success.
    if (vrm == m_document->extensions.end())
        return 0;
    if (!vrm->second.IsObject())
        return KSystem::statusInvalidParameter;
    ImportBlendShapes(vrm->second);
    ImportSecondaryAnimation(vrm->second);
    return 0;
}

// Makes one pose per usable group. A malformed group is reported and remembered in nResult while
// the later groups are still read; only a pose that cannot be registered ends the loop.
int K3DModelGLTFImporter::ImportBlendShapes(const tinygltf::Value &vrm)
{
    const tinygltf::Value &master = Member(vrm, "blendShapeMaster");
    if (!master.IsObject())
        return KSystem::statusInvalidParameter;
    const tinygltf::Value &groups = Member(master, "blendShapeGroups");
    if (!groups.IsArray())
        return KSystem::statusInvalidParameter;
    K3DModelPoseLibrary &poses = m_buffer->GetSourceModel().GetPoseLibrary();
    int nResult = 0;
    for (size_t g = 0; g < groups.ArrayLen(); ++g)
    {
        const tinygltf::Value &group = Element(groups, g);
        if (!group.IsObject())
            continue;
        const tinygltf::Value &preset = Member(group, "presetName");
        const tinygltf::Value &named = Member(group, "name");
        // presetName wins whenever it is a string; name is looked at only when it is not.
        const tinygltf::Value *pName = preset.IsString() ? &preset : (named.IsString() ? &named : nullptr);
        if (pName == nullptr)
        {
            ReportError(L"VRM ブレンドシェイプ名がありません");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        // The prefix is joined first, so UniquePoseName is given the full pose name and not the
        // bare group name.
        const KSystem::KString name = UniquePoseName(
            k3dGltfBlendShapeNames, k3dGltfJoin(KSystem::KString(L"vrm.blendshape."),
                                                k3dGltfWide(k3dGltfName(pName->Get<std::string>())).c_str()));
        // The pose is registered before its binds are read and filled in through pPose afterwards.
        // A group whose binds are malformed therefore still leaves a pose, without morphs, under
        // its name.
        K3DModelPose *pPose = new K3DModelPose;
        if (pPose == nullptr || poses.SetPose(name.GetBuffer(), pPose) < 0)
            return KSystem::statusFailed;
        // The library hands an empty array over as no member at all: that
        // is a group without binds, not a broken one.
        const tinygltf::Value &binds = Member(group, "binds");
        if (!binds.IsArray() && binds.Type() != tinygltf::NULL_TYPE)
        {
            ReportError(L"VRM ブレンドシェイプのバインド指定が不正です");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        if (binds.IsArray())
            ImportBlendShapeBinds(*pPose, binds);
        // The base shape closes every entry: the empty target with the rest
        // of the weight.
        for (uint32_t e = 0; e < pPose->GetMorphCount(); ++e)
        {
            pPose->Lock();
            if (K3DPoseMorph *pMorph = pPose->GetMorphAt(static_cast<int>(e)))
            {
                float s = 0;
                for (uint32_t k = 0; k < pMorph->m_weights.GetLength(); ++k)
                    s += pMorph->m_weights[k];
                KSystem::KString *pEmpty = new KSystem::KString;
                if (pEmpty != nullptr && pMorph->m_targets.Add(pEmpty) < 0)
                    delete pEmpty;
                // Brings the entry's weights to a total of 1. Binds of 30 and 50 on one mesh are
                // stored as 0.3 and 0.5, so the empty target gets 0.2. This has to wait until all
                // binds of the group are in, since several can add to the same entry.
                pMorph->m_weights.Add(1.0f - s);
            }
            pPose->Unlock();
        }
    }
    return nResult;
}

// A bind names a glTF mesh and a target index, but each primitive of that mesh became a mesh of
// its own in the model buffer, so one bind is spread over all of them. Binds that cannot be
// resolved are skipped without a report.
int K3DModelGLTFImporter::ImportBlendShapeBinds(K3DModelPose &pose, const tinygltf::Value &binds)
{
    for (size_t b = 0; b < binds.ArrayLen(); ++b)
    {
        const tinygltf::Value &bind = Element(binds, b);
        if (!bind.IsObject())
            continue;
        const tinygltf::Value &mesh = Member(bind, "mesh");
        const tinygltf::Value &index = Member(bind, "index");
        const tinygltf::Value &weight = Member(bind, "weight");
        if (!mesh.IsInt() || !index.IsInt() || !weight.IsNumber())
            continue;
        const int m = mesh.GetNumberAsInt();
        const int t = index.GetNumberAsInt();
        NodeRecord *pRecord =
            k3dGltfIndexIn(m, m_meshNodes.GetLength()) ? m_meshNodes[static_cast<uint32_t>(m)] : nullptr;
        // Negative target indices must be dropped here, because t is compared as unsigned below.
        if (pRecord == nullptr || pRecord->meshCount <= 0 || t < 0)
            continue;
        // meshNames runs in step with the buffer's meshes, as ImportMesh appends a name for each
        // mesh it adds: with firstMesh 5 and meshCount 2, names 0 and 1 belong to meshes 5 and 6.
        for (int32_t k = 0; k < pRecord->meshCount; ++k)
        {
            const K3DModelBuffer::MeshRecord *pMesh =
                m_buffer->GetMeshRecordAt(static_cast<uint32_t>(pRecord->firstMesh + k));
            const KSystem::KString *pMeshName = pRecord->meshNames.GetAt(static_cast<uint32_t>(k));
            if (pMesh == nullptr || pMeshName == nullptr ||
                static_cast<uint32_t>(t) >= pMesh->m_morphTargetNames.GetLength())
                continue;
            const KSystem::KString *pTarget = pMesh->m_morphTargetNames.GetAt(static_cast<uint32_t>(t));
            if (pTarget == nullptr)
                continue;
            // Entries are keyed by mesh name, so a second bind on the same mesh in this group
            // extends the existing entry instead of replacing it.
            K3DPoseMorph *pMorph = pose.GetMorph(pMeshName->GetBuffer());
            if (pMorph == nullptr)
            {
                pMorph = new K3DPoseMorph;
                if (pMorph == nullptr || pose.SetMorph(pMeshName->GetBuffer(), pMorph) == nullptr)
                    continue;
            }
            // The entry gets its own copy of the name, since the mesh keeps the original. The
            // weight is added only once the target is in, which keeps both arrays the same length.
            KSystem::KString *pName = new KSystem::KString(*pTarget);
            if (pName == nullptr || pMorph->m_targets.Add(pName) < 0)
            {
                delete pName;
                continue;
            }
            // VRM 0.x gives bind weights from 0 to 100, the pose holds fractions: 50 becomes 0.5.
            pMorph->m_weights.Add(static_cast<float>(static_cast<float>(weight.GetNumberAsDouble()) / 100.0));
        }
    }
    return 0;
}

// Both lists are optional and independent. Springs refer to collider groups by index and the
// markers store that same index, so neither has to be imported before the other.
int K3DModelGLTFImporter::ImportSecondaryAnimation(const tinygltf::Value &vrm)
{
    const tinygltf::Value &secondary = Member(vrm, "secondaryAnimation");
    if (!secondary.IsObject())
        return KSystem::statusInvalidParameter;
    const tinygltf::Value &boneGroups = Member(secondary, "boneGroups");
    if (boneGroups.IsArray())
        ImportSpringBoneGroups(boneGroups);
    const tinygltf::Value &colliderGroups = Member(secondary, "colliderGroups");
    if (colliderGroups.IsArray())
        ImportColliderGroups(colliderGroups);
    return 0;
}

int K3DModelGLTFImporter::ImportSpringBoneGroups(const tinygltf::Value &groups)
{
    // Groups are applied in document order, so a bone reached from two groups is given the later
    // group's material last.
    for (size_t g = 0; g < groups.ArrayLen(); ++g)
    {
        const tinygltf::Value &group = Element(groups, g);
        if (!group.IsObject())
            continue;
        // The member name as VRM 0.x spells it.
        const double s = GetNumberMember(group, "stiffiness", 0.5);
        const double r = GetNumberMember(group, "hitRadius", 0.0);
        // One stiffness feeds three parameters, twice as it is and once squared: the default 0.5
        // gives 0.5, 0.5 and 0.25.
        K3DBonePhysMaterial material(0.995, s, s, 0.95, 1.05, s * s, 0.5, 120.0, r, 0.001);
        // Bit 16 is set on every spring material and lies just above bits 0 to 15, which name the
        // collider groups. Groups 0 and 3 give 0x10009; an index above 15 has no bit and is left
        // out.
        material.ex_flags1 = 0x10000;
        material.ex_flags2 = 0;
        const tinygltf::Value &colliders = Member(group, "colliderGroups");
        // A missing list is a null value, whose ArrayLen is 0, so the loop needs no type check.
        for (size_t c = 0; c < colliders.ArrayLen(); ++c)
        {
            const tinygltf::Value &value = Element(colliders, c);
            if (value.IsInt() && value.GetNumberAsInt() >= 0 && value.GetNumberAsInt() <= 15)
                material.ex_flags1 |= 1u << value.GetNumberAsInt();
        }
        const tinygltf::Value &bones = Member(group, "bones");
        for (size_t b = 0; b < bones.ArrayLen(); ++b)
        {
            const tinygltf::Value &value = Element(bones, b);
            if (!value.IsInt() || !k3dGltfIndexIn(value.GetNumberAsInt(), m_nodes.GetLength()))
                continue;
            NodeRecord *pRecord = m_nodes.GetAt(static_cast<uint32_t>(value.GetNumberAsInt()));
            if (pRecord != nullptr && pRecord->bone != nullptr)
                ApplySpringBoneGroup(pRecord->bone, material);
        }
    }
    return 0;
}

// Gives the same material to each bone the walk visits from pBone. The physics flag is or-ed in so
// that the bone's other flags survive.
void K3DModelGLTFImporter::ApplySpringBoneGroup(K3DModelBoneSpace *pBone, const K3DBonePhysMaterial &material)
{
    k3dWalkBones(pBone, [&material](K3DModelBoneSpace *pEach) {
        pEach->SetFlags(pEach->GetFlags() | K3DModelBoneSpace::flagPhysics);
        pEach->SetPhysMaterial(material);
    });
}

// Each collider becomes a marker of its own. The name counter q runs on across groups, while
// m_iCollider holds the group's index: two colliders in group 0 and one in group 1 are numbered 0,
// 1, 2 and carry 0, 0, 1. Skipped groups still use up their index, which keeps it matching the
// springs' bits.
int K3DModelGLTFImporter::ImportColliderGroups(const tinygltf::Value &groups)
{
    int q = 0;
    for (size_t i = 0; i < groups.ArrayLen(); ++i)
    {
        const tinygltf::Value &group = Element(groups, i);
        if (!group.IsObject())
            continue;
        // Stays empty when the node is missing or out of range; the group's markers are made all
        // the same, without a bone name.
        KSystem::KString boneName;
        const tinygltf::Value &node = Member(group, "node");
        if (node.IsInt() && k3dGltfIndexIn(node.GetNumberAsInt(), m_nodes.GetLength()))
            if (NodeRecord *pRecord = m_nodes.GetAt(static_cast<uint32_t>(node.GetNumberAsInt())))
                boneName = BoneNameOf(pRecord->bone);
        const tinygltf::Value &colliders = Member(group, "colliders");
        for (size_t c = 0; c < colliders.ArrayLen(); ++c)
        {
            const tinygltf::Value &collider = Element(colliders, c);
            const tinygltf::Value &offset = Member(collider, "offset");
            if (!collider.IsObject() || !offset.IsObject())
                continue;
            std::unique_ptr<K3DModelBuffer::Marker> marker(new K3DModelBuffer::Marker);
            if (marker == nullptr)
                return KSystem::statusFailed;
            marker->m_nKind = K3DModelBuffer::Marker::kindBoneCollider;
            marker->m_nShape = K3DModelBuffer::Marker::shapeSphere;
            marker->m_iCollider = static_cast<int32_t>(i);
            K3DVector position(GetNumberMember(offset, "x", 0.0), GetNumberMember(offset, "y", 0.0),
                               GetNumberMember(offset, "z", 0.0));
            // Only the axis conversion is applied, not the node's matrix, so the position remains
            // an offset relative to the bone.
            m_axis.TransformVector(position);
            marker->m_position[0] = static_cast<float>(position.x);
            marker->m_position[1] = static_cast<float>(position.y);
            marker->m_position[2] = static_cast<float>(position.z);
            marker->m_direction[0] = marker->m_direction[1] = marker->m_direction[2] = 0.0f;
            marker->m_fpLength = 0.0f;
            marker->m_fpRadius = static_cast<float>(GetNumberMember(collider, "radius", 0.0));
            marker->m_strRefBone = boneName;
            // Called after the last field is set, so that nothing changes in the marker behind its
            // XML.
            marker->WriteMarkerXML();
            const KSystem::KString name = k3dGltfNumbered(KSystem::KString(L"vrm.bone_collider"), q++);
            // Ownership leaves the unique_ptr here; the marker must not be touched afterwards.
            m_buffer->SetMarker(name.GetBuffer(), marker.release());
        }
    }
    return 0;
}

} // namespace KovaraGL
