// The VRM extension of the glTF importer: blend shape groups as poses
// with their morph entries, spring bone groups as bone physics, collider
// groups as sphere markers, and the member look-ups that skip what does
// not fit.  The glTF library drops empty arrays and objects from extension
// values, so an empty "binds" array arrives as a missing member.
#include "tests/threed_anim/support/gltf_import_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"

#include <gtest/gtest.h>
#include <string>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// glTF mesh 0 of two primitives with four targets each (engine meshes A
// and A1), on node 0; node 1 "hair" with child 2 "tip".
Bytes VrmFile(const std::string &extensionKey, const std::string &extension)
{
    // Each target holds nine floats, one delta for each of the triangle's three corners, with a
    // single component set to 1. Target 0 moves corner 0 along x, target 1 along y, target 2 along
    // z, and target 3 moves corner 1 along x, so no two targets are equal.
    GlbBuilder b;
    std::string targets = ",\"targets\":[";
    for (int k = 0; k < 4; ++k)
    {
        std::vector<float> d(9, 0.0f);
        d[k % 9] = 1.0f;
        targets += Fmt("%s{\"POSITION\":%d}", k != 0 ? "," : "", b.Floats(d, "VEC3"));
    }
    targets += "]";
    // The targets member goes in just before each primitive's closing brace, which must be the
    // last character of the text. Both primitives name the same four accessors.
    std::string first = TrianglePrimitive(b, 0), second = TrianglePrimitive(b, 0);
    first.insert(first.size() - 1, targets);
    second.insert(second.size() - 1, targets);
    return b.Build("\"materials\":[{}],\"meshes\":[{\"name\":\"A\",\"primitives\":[" + first + "," + second +
                   "]}],\"nodes\":[{\"mesh\":0},{\"name\":\"hair\",\"children\":[2]},{\"name\":\"tip\","
                   "\"translation\":[0,-1,0]}],\"scenes\":[{\"nodes\":[0,1]}],\"extensions\":{\"" +
                   extensionKey + "\":" + extension + "}");
}

// Each entry is a case of its own: groups that clash in name, lack a name or are no object, and
// binds with an index that is negative, too large, fractional or not a number. The key
// "stiffiness" is the spelling VRM itself uses, so it must not be corrected here.
const char *const kExtension = R"({
  "blendShapeMaster":{"blendShapeGroups":[
    {"presetName":"joy","name":"Joy","binds":[{"mesh":0,"index":2,"weight":100},{"mesh":0,"index":3,"weight":50}]},
    {"name":"joy","binds":[]},
    {"presetName":"X","name":"a","binds":[]},
    {"presetName":"X","name":"b","binds":[]},
    {"binds":[{"mesh":0}]},
    7,
    {"name":"bad","binds":5},
    {"name":"skipped","binds":[{"mesh":-1,"index":0,"weight":1},{"mesh":7,"index":0,"weight":1},
      {"mesh":0,"index":-2,"weight":1},{"mesh":0,"index":99,"weight":1},{"mesh":0,"index":0,"weight":"x"},
      {"mesh":0.5,"index":0,"weight":1},3]}
  ]},
  "secondaryAnimation":{
    "boneGroups":[
      {"stiffiness":0.8,"bones":[1],"colliderGroups":[0,2,17]},
      {"bones":[2,-1,99,"x"]}
    ],
    "colliderGroups":[
      {"node":1,"colliders":[{"offset":{"x":0.1,"y":0.2,"z":0.3},"radius":0.5},{"offset":{"y":1}}]},
      {"node":77,"colliders":[{"offset":{"x":0},"radius":2},{"radius":1}]}
    ]
  }
})";

// Answers null when the pose itself is missing too, so a caller's null check covers both look-ups.
K3DPoseMorph *MorphOf(K3DModelBuffer &model, const wchar_t *pwszPose, const wchar_t *pwszMesh)
{
    K3DModelPose *pPose = model.GetPoseLibrary().GetPose(pwszPose);
    return pPose != nullptr ? pPose->GetMorph(pwszMesh) : nullptr;
}

} // namespace

TEST(GltfVrmTest, BlendShapes)
{
    Import im(VrmFile("VRM", kExtension));
    ASSERT_EQ(im.result, 0);
    ASSERT_EQ(im.model.GetMeshCount(), 2u);
    // The binds name glTF mesh 0, and each engine mesh made from its two primitives must get them.
    // Target names count from 1, so index 2 becomes "_morph3". Weights are percentages: 100 and 50
    // give 1.0 and 0.5. The last entry has an empty name and holds what is left of 1: 1 - 1.5 =
    // -0.5.
    for (const wchar_t *pwszMesh : {L"A", L"A1"})
    {
        K3DPoseMorph *pMorph = MorphOf(im.model, L"vrm.blendshape.joy", pwszMesh);
        ASSERT_NE(pMorph, nullptr);
        ASSERT_EQ(pMorph->m_targets.GetLength(), 3u);
        const std::wstring base(pwszMesh);
        EXPECT_EQ(*pMorph->m_targets.GetAt(0), KSystem::KString((base + L"_morph3").c_str()));
        EXPECT_EQ(*pMorph->m_targets.GetAt(1), KSystem::KString((base + L"_morph4").c_str()));
        EXPECT_EQ(pMorph->m_targets.GetAt(2)->GetLength(), 0u);
        ASSERT_EQ(pMorph->m_weights.GetLength(), 3u);
        EXPECT_FLOAT_EQ(pMorph->m_weights[0], 1.0f);
        EXPECT_FLOAT_EQ(pMorph->m_weights[1], 0.5f);
        EXPECT_FLOAT_EQ(pMorph->m_weights[2], -0.5f);
    }
    K3DModelPoseLibrary &poses = im.model.GetPoseLibrary();
    // The preset name wins over the name, so the groups "a" and "b" become X and X1, and a taken
    // name gets a number: the second "joy" is joy1. A group whose binds are all unusable still
    // leaves a pose, only without morph entries.
    for (const wchar_t *pwszName : {L"vrm.blendshape.joy1", L"vrm.blendshape.X", L"vrm.blendshape.X1",
                                    L"vrm.blendshape.bad", L"vrm.blendshape.skipped"})
    {
        K3DModelPose *pPose = poses.GetPose(pwszName);
        ASSERT_NE(pPose, nullptr) << (const void *)pwszName;
        EXPECT_EQ(pPose->GetMorphCount(), 0u);
        EXPECT_EQ(pPose->m_duration, 0u);
    }
    EXPECT_EQ(poses.GetPose(L"vrm.blendshape.a"), nullptr);
    // The first message reports a missing blend shape name, the second an invalid bind
    // specification. The three named groups with empty binds must not add to the second count.
    EXPECT_EQ(im.importer.CountErrors(L"VRM ブレンドシェイプ名がありません"), 1);
    EXPECT_EQ(im.importer.CountErrors(L"VRM ブレンドシェイプのバインド指定が不正です"), 1);
}

TEST(GltfVrmTest, SpringBonesAndColliders)
{
    // The extension key is in lower case here and in upper case in the blend shape test, so both
    // spellings have to be found.
    Import im(VrmFile("vrm", kExtension));
    ASSERT_EQ(im.result, 0);
    K3DModelBoneSpace *pHair = im.model.FindBone(L"hair");
    K3DModelBoneSpace *pTip = im.model.FindBone(L"tip");
    ASSERT_NE(pHair, nullptr);
    ASSERT_NE(pTip, nullptr);
    EXPECT_NE(pHair->GetFlags() & K3DModelBoneSpace::flagPhysics, 0u);
    const K3DBonePhysMaterial &hair = pHair->GetPhysMaterial();
    // The stiffness goes into two fields as it is and into the hardness squared: 0.8 * 0.8 = 0.64.
    EXPECT_DOUBLE_EQ(hair.shrinkable, 0.8);
    EXPECT_DOUBLE_EQ(hair.elasticity, 0.8);
    EXPECT_DOUBLE_EQ(hair.hardness, 0.8 * 0.8);
    EXPECT_DOUBLE_EQ(hair.collision_radius, 0.0);
    EXPECT_DOUBLE_EQ(hair.attenuation, 0.995);
    EXPECT_DOUBLE_EQ(hair.limited_angle, 120.0);
    // Collider groups 0 and 2 set bits 0 and 2, which makes 5; group 17 sets no bit. The tip,
    // whose group lists no colliders, shows that 0x10000 is there regardless.
    EXPECT_EQ(hair.ex_flags1, 0x10005u);
    // The later group overwrote the subtree below the first one's bone.
    EXPECT_NE(pTip->GetFlags() & K3DModelBoneSpace::flagPhysics, 0u);
    // The second group gives no stiffness, so 0.5 is used and its square, 0.25, is the hardness.
    // Of its bone list only node 2 is usable.
    EXPECT_DOUBLE_EQ(pTip->GetPhysMaterial().shrinkable, 0.5);
    EXPECT_DOUBLE_EQ(pTip->GetPhysMaterial().hardness, 0.25);
    EXPECT_EQ(pTip->GetPhysMaterial().ex_flags1, 0x10000u);

    K3DModelBuffer::Marker *pFirst = im.model.FindMarker(L"vrm.bone_collider0");
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst->m_nKind, K3DModelBuffer::Marker::kindBoneCollider);
    EXPECT_EQ(pFirst->m_nShape, K3DModelBuffer::Marker::shapeSphere);
    // The offset (0.1, 0.2, 0.3) arrives with y and z negated.
    EXPECT_FLOAT_EQ(pFirst->m_position[0], 0.1f);
    EXPECT_FLOAT_EQ(pFirst->m_position[1], -0.2f);
    EXPECT_FLOAT_EQ(pFirst->m_position[2], -0.3f);
    EXPECT_FLOAT_EQ(pFirst->m_fpRadius, 0.5f);
    EXPECT_EQ(pFirst->m_iCollider, 0);
    EXPECT_EQ(pFirst->m_strRefBone, KSystem::KString(L"hair"));
    EXPECT_EQ(pFirst->m_element.GetTag(), KSystem::KString(L"bone_collider"));
    EXPECT_EQ(pFirst->m_element.GetAttrString(L"ref_bone", L""), KSystem::KString(L"hair"));
    // Marker names count on through the groups, while m_iCollider holds the group's index: the
    // first collider of group 1 is number 2. Node 77 does not exist, which leaves the bone name
    // empty but keeps the marker.
    K3DModelBuffer::Marker *pThird = im.model.FindMarker(L"vrm.bone_collider2");
    ASSERT_NE(pThird, nullptr);
    EXPECT_EQ(pThird->m_iCollider, 1);
    EXPECT_EQ(pThird->m_strRefBone.GetLength(), 0u);
    EXPECT_FLOAT_EQ(pThird->m_fpRadius, 2.0f);
    // The last collider has no offset and makes no marker. The one without a radius does count,
    // which gives three in all.
    EXPECT_EQ(im.model.FindMarker(L"vrm.bone_collider3"), nullptr);
    EXPECT_EQ(im.model.GetMarkerCount(), 3u);
}

TEST(GltfVrmTest, ExtensionAbsentOrNoObject)
{
    // The first file has only a foreign extension, the second a VRM value that is a number.
    // Neither may count as a failure or leave poses, markers or bone physics behind.
    for (const std::string &extension : {std::string("\"other\":{}"), std::string("\"VRM\":5")})
    {
        GlbBuilder b;
        Import im(
            b.Build("\"nodes\":[{\"name\":\"n\"}],\"scenes\":[{\"nodes\":[0]}],\"extensions\":{" + extension + "}"));
        ASSERT_EQ(im.result, 0);
        EXPECT_EQ(im.model.GetPoseLibrary().GetPoseCount(), 0u);
        EXPECT_EQ(im.model.GetMarkerCount(), 0u);
        EXPECT_EQ(im.model.FindBone(L"n")->GetFlags() & K3DModelBoneSpace::flagPhysics, 0u);
        // The library keeps no extension value that is not an object.
        EXPECT_EQ(im.importer.ImportVRM(), 0);
    }
}
