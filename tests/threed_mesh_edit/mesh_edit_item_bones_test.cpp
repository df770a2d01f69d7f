// The mesh editor item's bone actions and instance baking: weights by the
// distance to the nearest bones, layers only for bones some point is close
// to, nothing for a root without named bones, the stored bone matrices in
// item space, the option list of the bone spaces, and the baked copies with
// their transformed points, normals and colours.
#include <gtest/gtest.h>

#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"

#include <cmath>
#include <string>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

// Checks three actions of the mesh item: mapping bones to weight layers, storing bone matrices and
// baking instances into patches. Each test builds a scene in a Stage, fills the item's model and
// sets one bool parameter to true, which runs the action at once; the outcome is read back from
// the model or the instance list. Whatever the action reads, such as the bone reference, the
// layers or the instances, has to be in place before that switch is set.
typedef K3DBoneSerializer Bone;

// Creates a bone, hangs it under the given parent and then sets its position and rotation relative
// to that parent. Weight layers are matched to bones by the name given here.
Bone *AddBone(Stage &stage, SC::SpaceSerializer *pParent, const wchar_t *pwszName, const K3DVector &position,
              const K3DMatrix &rotation = K3DMatrix(1, 1, 1))
{
    Bone *pBone = new Bone;
    EXPECT_EQ(0, stage.comp.AddChild(pParent, pBone, pwszName));
    pBone->SetParameterVector(SC::CommonSerializer::paramPosition, position);
    pBone->SetParameterMatrix(SC::CommonSerializer::paramRotation, rotation);
    return pBone;
}

// One patch of the given points (a 1 x n grid).
Patch *AddPoints(Item &item, const std::vector<K3DFloatVector> &points)
{
    Patch *pPatch = AddGrid(*item.GetMeshEditor(), (uint32_t)points.size(), 1);
    for (uint32_t i = 0; i < points.size(); ++i)
        pPatch->SetPosition(i, points[i]);
    return pPatch;
}

int LayerOf(Editor &model, const wchar_t *pwszName)
{
    return model.FindWeightLayer(pwszName);
}

// A turn about z by an angle in radians, written row by row; a quarter turn sends (1, 0, 0) to (0,
// 1, 0).
K3DMatrix Turn(double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    return K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
}

} // namespace

TEST(MeshEditorItemBones, AutoMapWeightsByNearestBones)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    // b0 runs from the origin along z for 1; b1 parallel at x = 2.1; b2 far
    // away, so no point is close to it.
    Bone *pRoot = AddBone(stage, &stage.comp, L"b0", K3DVector());
    // Both bones are children of b0, which sits unrotated at the origin, so their positions are
    // also positions in the scene.
    AddBone(stage, pRoot, L"b1", K3DVector(2.1, 0, 0));
    AddBone(stage, pRoot, L"b2", K3DVector(100, 0, 0));
    Editor &model = *pItem->GetMeshEditor();
    Patch *pPatch = AddPoints(*pItem, {K3DFloatVector(0, 0, 0.5f), K3DFloatVector(1, 0, 0.5f), K3DFloatVector(0, 0, -2),
                                       K3DFloatVector(2.1f, 0, 3)});
    pItem->SetParameterString(Item::paramBoneRef, L"b0");
    pItem->SetParameterBool(Item::paramBoneAutoMap, true);

    ASSERT_EQ(2u, model.GetWeightLayerCount());
    const int l0 = LayerOf(model, L"b0"), l1 = LayerOf(model, L"b1");
    ASSERT_EQ(0, l0);
    ASSERT_EQ(1, l1);
    EXPECT_EQ(-1, LayerOf(model, L"b2"));
    // The value 1 marks a layer as a bone layer; the next test shows that such layers are cleared
    // by a mapping.
    for (int layer : {l0, l1})
        EXPECT_EQ(1u, model.GetWeightLayerInfo((uint32_t)layer)->flags);
    const struct
    {
        uint32_t point;
        float w0, w1;
    } rows[] = {
        {0, 1.0f, 0.0f},     // on b0 only
        {1, 0.625f, 0.375f}, // distances 1 and 1.1: raw 1 and 0.6
        {2, 1.0f, 0.0f},     // behind b0's head: distance to the head
        {3, 0.0f, 1.0f},     // beyond b1's tip: distance to the tip
    };
    // The weights of a point add up to 1: raw values 1 and 0.6 are divided by 1.6, giving 0.625
    // and 0.375. Distance alone does not lower them: point 3 is 2 away from b1 and about 2.9 from
    // b0, and b1 still gets the full weight.
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.point);
        EXPECT_NEAR(row.w0, pPatch->GetWeight(row.point, (uint32_t)l0), 1e-6);
        EXPECT_NEAR(row.w1, pPatch->GetWeight(row.point, (uint32_t)l1), 1e-6);
    }
    EXPECT_TRUE(pPatch->IsModified());

    // The option list names every bone space.
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pItem->GetParameterOptions(Item::paramBoneRef, options));
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        names.push_back(options.GetAt(i)->GetTerminatedText());
    EXPECT_EQ((std::vector<std::wstring>{L"b0", L"b1", L"b2"}), names);
}

TEST(MeshEditorItemBones, AutoMapWithoutANamedBoneLeavesTheLayersCleared)
{
    // The name "plain" belongs to an ordinary space, not a bone, and "missing" names nothing in
    // the composition.
    for (const wchar_t *pwszRef : {L"plain", L"missing", L""})
    {
        SCOPED_TRACE(std::wstring(pwszRef));
        Stage stage;
        Item *pItem = stage.AddItem(L"mesh");
        stage.AddSpace(L"plain", K3DMatrix(1, 1, 1), K3DVector());
        Editor &model = *pItem->GetMeshEditor();
        AddPoints(*pItem, {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0)});
        // This layer is flagged 1 below, so the mapping must remove it even though no bone
        // replaces it; the unflagged layer then moves from index 1 to 0.
        model.InsertWeightLayer(0, L"old_bone");
        Editor::WeightLayerInfo info;
        info.flags = 1;
        model.SetWeightLayerInfo(0, info);
        model.InsertWeightLayer(1, L"attribute");
        pItem->SetParameterString(Item::paramBoneRef, pwszRef);
        pItem->SetParameterBool(Item::paramBoneAutoMap, true);
        ASSERT_EQ(1u, model.GetWeightLayerCount());
        EXPECT_EQ(std::wstring(L"attribute"), model.GetWeightLayerName(0));
    }
}

TEST(MeshEditorItemBones, StoredMatricesAreTheBonesInItemSpace)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    // The item is turned and moved as well, so a matrix left in scene space would not match.
    pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, Turn(0.5));
    pItem->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(1, -2, 0.5));
    Bone *pRoot = AddBone(stage, &stage.comp, L"arm", K3DVector(0.25, 3, -1), Turn(-1.25));
    // As a child bone, its place in the scene depends on "arm" too, and the stored matrix has to
    // include both.
    AddBone(stage, pRoot, L"hand", K3DVector(0, 0, 2), Turn(0.75));
    Editor &model = *pItem->GetMeshEditor();
    AddPoints(*pItem, {K3DFloatVector(0, 0, 0)});
    for (const wchar_t *pwszName : {L"arm", L"hand", L"gone"})
    {
        const uint32_t layer = model.GetWeightLayerCount();
        model.InsertWeightLayer(layer, pwszName);
        Editor::WeightLayerInfo info;
        info.flags = 1;
        // A marker read back below, to show that the action replaces the matrix and keeps this
        // part of the record.
        info.reserved[1] = 7;
        model.SetWeightLayerInfo(layer, info);
    }
    pItem->SetParameterBool(Item::paramBoneMatrixMap, true);

    K3DMatrix mi;
    K3DVector pi;
    pItem->ItemCommonSerializer::GetGlobalTransform(mi, pi);
    K3DMatrix inverse;
    inverse.InverseOf(mi);
    for (uint32_t layer = 0; layer < 2; ++layer)
    {
        SCOPED_TRACE(layer);
        K3DSceneSpace *pBone = stage.comp.FindItemByPath(model.GetWeightLayerName(layer));
        ASSERT_NE(nullptr, pBone);
        K3DMatrix mb;
        K3DVector pb;
        pBone->GetGlobalTransform(mb, pb);
        // A bone point x lies at mb * x + pb in the scene and at inverse * (mb * x + pb - pi) in
        // the item. So the rotation part is inverse * mb, and the last column is inverse applied
        // to pb - pi.
        const K3DMatrix r = inverse * mb;
        K3DVector t;
        inverse.TransformVector(t, K3DVector(pb.x - pi.x, pb.y - pi.y, pb.z - pi.z));
        const Editor::WeightLayerInfo &info = *model.GetWeightLayerInfo(layer);
        const double expected[3][4] = {
            {r.m00, r.m01, r.m02, t.x}, {r.m10, r.m11, r.m12, t.y}, {r.m20, r.m21, r.m22, t.z}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(expected[i][j], info.matrix.m[i][j], 1e-6) << i << j;
        EXPECT_EQ(1.0f, info.matrix.m[3][3]);
        EXPECT_EQ(7u, info.reserved[1]);
    }
    // A layer naming no space keeps its matrix.
    EXPECT_EQ(1.0f, model.GetWeightLayerInfo(2)->matrix.m[0][0]);
    EXPECT_EQ(0.0f, model.GetWeightLayerInfo(2)->matrix.m[0][3]);
}

TEST(MeshEditorItemBones, BakingInstancesIntoPatches)
{
    // Three instances add patches; a single one must change the existing patches and add none.
    for (uint32_t nInstances : {3u, 1u})
    {
        SCOPED_TRACE(nInstances);
        Stage stage;
        Item *pItem = stage.AddItem(L"mesh");
        Editor &model = *pItem->GetMeshEditor();
        Patch *pFirst = AddGrid(model, 2, 2);
        Patch *pSecond = AddGrid(model, 3, 1);
        pFirst->SetName(L"top");
        pSecond->SetName(L"side");
        for (Patch *pPatch : {pFirst, pSecond})
            for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
            {
                pPatch->SetNormal(p, K3DFloatVector(0, 0, 1));
                pPatch->SetColors(p, 0x80FF4020u + p, 0x00102030u);
            }
        // Saved before the bake, because instance 0 overwrites the points of the original patches.
        std::vector<std::vector<K3DFloatVector>> positions;
        for (Patch *pPatch : {pFirst, pSecond})
        {
            positions.emplace_back();
            for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
                positions.back().push_back(pPatch->GetPosition(p));
        }
        // Instance a: a quarter turn about z (a = 1, 2) or none, moved by a.
        Item::InstanceList &list = *pItem->GetInstancingSerializer();
        // Emptied first so that the list holds exactly the instances inserted below.
        list.RemoveAll();
        std::vector<K4DFloatMatrix> matrices;
        std::vector<Color3D> colors;
        for (uint32_t a = 0; a < nInstances; ++a)
        {
            K4DFloatMatrix m(1, 1, 1, 1);
            // Only odd a are turned, so here just a = 1, which sends (x, y, z) to (1.5 - y, x - 2,
            // z + 3).
            if (a % 2 == 1)
            {
                m.m[0][0] = m.m[1][1] = 0;
                m.m[0][1] = -1;
                m.m[1][0] = 1;
            }
            m.m[0][3] = (float)a + 0.5f;
            m.m[1][3] = -2.0f * (float)a;
            m.m[2][3] = 3;
            matrices.push_back(m);
            colors.push_back(Color3D(0xFF8040C0u - a, 0x00010203u * a));
        }
        // Inserting at the front from last to first leaves the list in the order of the arrays: 2,
        // 1, 0 becomes 0, 1, 2.
        for (uint32_t a = nInstances; a-- > 0;)
            list.InsertFront(matrices[a], colors[a]);

        pItem->SetParameterBool(Item::paramBakeInstanceToMesh, true);

        ASSERT_EQ(2u * nInstances, model.GetPatchCount());
        // One identity instance with a white multiplier remains; keeping the old ones would apply
        // their transforms to the baked points a second time.
        ASSERT_EQ(1u, list.GetCount());
        EXPECT_TRUE(list.GetMatrices()[0] == K4DFloatMatrix(1, 1, 1, 1));
        EXPECT_EQ(0xFFFFFFFFu, list.GetColors()[0].rgbMul);
        const wchar_t *bases[] = {L"top", L"side"};
        for (uint32_t a = 0; a < nInstances; ++a)
            for (uint32_t s = 0; s < 2; ++s)
            {
                SCOPED_TRACE(a * 10 + s);
                // Instance 0 stays in the two original patches and the others follow in order: a =
                // 2, s = 1 is patch 2 + 2 + 1 = 5.
                Patch *pPatch = model.GetPatchAt(a == 0 ? s : 2 + (a - 1) * 2 + s);
                std::wstring name = bases[s];
                if (a != 0)
                    name += std::to_wstring(a);
                EXPECT_EQ(name, std::wstring(const_cast<KSystem::KString &>(pPatch->GetName()).GetTerminatedText()));
                const K4DFloatMatrix &m = matrices[a];
                for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
                {
                    const K3DFloatVector v = positions[s][p];
                    const K3DFloatVector got = pPatch->GetPosition(p);
                    EXPECT_EQ(m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z + m.m[0][3], got.x);
                    EXPECT_EQ(m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z + m.m[1][3], got.y);
                    EXPECT_EQ(m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z + m.m[2][3], got.z);
                    // The turn is about z, so a normal along z comes through unchanged.
                    EXPECT_EQ(1.0f, pPatch->GetNormal(p).z);
                    // The expected colour starts from the instance's colour, and the point's own
                    // colour is combined into it.
                    Color3D expected = colors[a];
                    expected.Combine(Color3D(0x80FF4020u + p, 0x00102030u));
                    EXPECT_EQ(expected.rgbMul, pPatch->GetColors(p).color);
                    EXPECT_EQ(expected.rgbAdd, pPatch->GetColors(p).color2);
                }
                // This holds for instance 0 as well, since its points were moved too.
                EXPECT_TRUE(pPatch->IsFaceNormalsStale());
            }
    }
}
