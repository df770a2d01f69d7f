// The normal and displacement modifiers: their parameter tables, the layer
// names they offer, the weight map by name (layer 0 for an unknown name),
// the patch pairs and the two per-point operations.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/modifiers/k3d_weight_mesh_controllers.h"

using namespace KovaraGL;
using namespace modifier_test;

namespace {

// A base model of one 3 × 3 patch (a bump in the middle, so that the
// recomputed normals vary) with the layers "a" and "b"; the weights of "b"
// are given per point, those of "a" are 0.
struct WeightSetUp
{
    explicit WeightSetUp(const std::vector<float> &weights)
    {
        Patch *p = AddFlatGrid(base, 3, 3);
        p->SetPosition(4, K3DFloatVector(1, 1, 0.5f));
        base.InsertWeightLayer(0, L"a");
        base.InsertWeightLayer(1, L"b");
        for (uint32_t k = 0; k < 9; ++k)
            p->SetWeight(k, 1, weights[k % weights.size()]);
        working.CopyFrom(base);
    }
    // The normals the geometry gives.
    std::vector<K3DFloatVector> Recomputed() const
    {
        Editor copy;
        copy.CopyFrom(working);
        Patch *p = copy.GetPatchAt(0);
        p->ModifyFlags(0, Patch::flagNormalsFixed);
        p->MarkGeometry();
        p->UpdateFaceNormals();
        p->UpdateVertexNormals();
        std::vector<K3DFloatVector> normals;
        for (uint32_t k = 0; k < p->GetPointCount(); ++k)
            normals.push_back(p->GetNormal(k));
        return normals;
    }
    Editor base, working;
};

} // namespace

TEST(WeightMeshModifiers, ParameterTablesOptionsAndDocument)
{
    K3DNormalMeshController normal;
    ExpectTable(normal, {{L"ref_weight_layer", L"参照ウェイトマップ", SC::typeString, 0x5, 0.0, 1.0},
                         {L"normal", L"法線", SC::typeDirection, 0x0, 0.0, 1.0},
                         {L"coverage", L"適用度", SC::typeReal, 0x40, 0.0, 1.0}});
    K3DDisplacementMeshController disp;
    ExpectTable(disp, {{L"ref_weight_layer", L"参照ウェイトマップ", SC::typeString, 0x5, 0.0, 1.0},
                       {L"disp_scale", L"押し出しスケール", SC::typeReal, 0x40, 0.0, 10.0},
                       {L"base_weight", L"基準ウェイト値", SC::typeReal, 0x40, 0.0, 1.0}});
    EXPECT_STREQ(L"mesh_normal", normal.GetTypeId());
    EXPECT_STREQ(L"mesh_displacement", disp.GetTypeId());
    EXPECT_STREQ(L"法線", normal.GetParameterGroupName(0));
    EXPECT_STREQ(L"ディスプレイスメント", disp.GetParameterGroupName(0));
    K3DVector v;
    normal.GetParameterVector(v, 1);
    EXPECT_EQ(-1.0, v.z);
    EXPECT_EQ(1.0, normal.GetParameterReal(2));
    EXPECT_EQ(1.0, disp.GetParameterReal(1));
    EXPECT_EQ(0.0, disp.GetParameterReal(2));
    EXPECT_STREQ(L"", disp.GetParameterString(0));

    // Without an item: no names, still answered.
    bool bAnswer = false;
    EXPECT_TRUE(Options(normal, 0, &bAnswer).empty());
    EXPECT_TRUE(bAnswer);
    Options(normal, 1, &bAnswer);
    EXPECT_FALSE(bAnswer);
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    pItem->GetMeshEditor()->InsertWeightLayer(0, L"肩");
    pItem->GetMeshEditor()->InsertWeightLayer(1, nullptr);
    pItem->GetMeshEditor()->InsertWeightLayer(2, L"膝");
    K3DDisplacementMeshController *pAttached = new K3DDisplacementMeshController;
    pItem->AddController(pAttached);
    EXPECT_EQ((std::vector<std::wstring>{L"肩", L"", L"膝"}), Options(*pAttached, 0));

    normal.SetParameterString(0, L"膝");
    normal.SetParameterVector(1, K3DVector(0, 1, 0));
    normal.SetParameterReal(2, 0.5);
    K3DNormalMeshController normalBack;
    EXPECT_EQ(XmlText(normal), ReadBack(normal, normalBack));
    EXPECT_STREQ(L"膝", normalBack.GetParameterString(0));
    disp.SetParameterString(0, L"肩");
    disp.SetParameterReal(1, 2.5);
    disp.SetParameterReal(2, 0.25);
    K3DDisplacementMeshController dispBack;
    EXPECT_EQ(XmlText(disp), ReadBack(disp, dispBack));
    EXPECT_NEAR(2.5, dispBack.GetParameterReal(1), 1e-9);
}

// Coverage 1: weight 1 gives exactly the set normal, weight 0 the recomputed
// one, 0.5 the unnormalised middle; coverage 0.5 halves the bend.  The base
// patch is given explicit normals.
TEST(WeightMeshModifiers, NormalBendsTowardsTheDirection)
{
    for (double coverage : {1.0, 0.5})
    {
        WeightSetUp s({1.0f, 0.0f, 0.5f});
        const std::vector<K3DFloatVector> recomputed = s.Recomputed();
        K3DNormalMeshController normal;
        normal.SetParameterString(0, L"b");
        normal.SetParameterReal(2, coverage);
        EXPECT_EQ(&s.working, normal.ModifyMeshEditor(&s.working, &s.base));
        const Patch *w = s.working.GetPatchAt(0);
        for (uint32_t k = 0; k < 9; ++k)
        {
            const float t = (float)std::min(1.0, s.base.GetPatchAt(0)->GetWeight(k, 1) * coverage);
            const K3DFloatVector n = recomputed[k];
            const K3DFloatVector expected(n.x + (0 - n.x) * t, n.y + (0 - n.y) * t, n.z + (-1 - n.z) * t);
            EXPECT_LT(Distance(expected, w->GetNormal(k)), 1e-6f) << coverage << " " << k;
        }
        if (coverage == 1.0)
        {
            EXPECT_EQ(K3DFloatVector(0, 0, -1), w->GetNormal(0));
        }
        EXPECT_NE(0u, s.base.GetPatchAt(0)->GetFlags() & Patch::flagNormalsFixed);
    }
}

// Base weight 0.5: weight 0.5 stays, 1 moves out by half the scale, 0 in by
// half, along the recomputed normals.
TEST(WeightMeshModifiers, DisplacementPushesAlongTheNormals)
{
    WeightSetUp s({0.5f, 1.0f, 0.0f});
    const std::vector<K3DFloatVector> recomputed = s.Recomputed();
    K3DDisplacementMeshController disp;
    disp.SetParameterString(0, L"b");
    disp.SetParameterReal(1, 3.0);
    disp.SetParameterReal(2, 0.5);
    disp.ModifyMeshEditor(&s.working, &s.base);
    const Patch *w = s.working.GetPatchAt(0), *b = s.base.GetPatchAt(0);
    for (uint32_t k = 0; k < 9; ++k)
    {
        const float u = (b->GetWeight(k, 1) - 0.5f) * 3.0f;
        const K3DFloatVector P = b->GetPosition(k), n = recomputed[k];
        EXPECT_LT(Distance(K3DFloatVector(P.x + n.x * u, P.y + n.y * u, P.z + n.z * u), w->GetPosition(k)), 1e-6f) << k;
    }
    EXPECT_EQ(b->GetPosition(0), w->GetPosition(0));
}

struct PairCase
{
    const char *what;
    const wchar_t *layer;
    uint32_t workingFlags;
    uint32_t baseFlags;
    bool dropLayers;
    bool extraPoint;
    bool expectBent; // the point of weight 1 of layer "b" gets (0, 0, −1)
    bool expectKept; // the working normals stay as they came
};

class WeightMeshPairs : public ::testing::TestWithParam<PairCase>
{};

// The normal modifier on one point of weight 1 in layer "b" and 0 in "a",
// whose incoming normal is (1, 0, 0).
TEST_P(WeightMeshPairs, PickLayersAndPatches)
{
    const PairCase &c = GetParam();
    WeightSetUp s({1.0f});
    s.working.GetPatchAt(0)->ModifyFlags(c.workingFlags, 0);
    s.base.GetPatchAt(0)->ModifyFlags(c.baseFlags, 0);
    for (uint32_t k = 0; k < 9; ++k)
        s.working.GetPatchAt(0)->SetNormal(k, K3DFloatVector(1, 0, 0));
    if (c.dropLayers)
        s.base.RemoveWeightLayers(0, 2);
    if (c.extraPoint)
    {
        const K3DFloatVector extra(5, 5, 5);
        s.working.GetPatchAt(0)->InsertExtraPoints(0, &extra, 1);
    }
    K3DNormalMeshController normal;
    normal.SetParameterString(0, c.layer);
    normal.ModifyMeshEditor(&s.working, &s.base);
    const K3DFloatVector n = s.working.GetPatchAt(0)->GetNormal(3);
    if (c.expectBent)
        EXPECT_EQ(K3DFloatVector(0, 0, -1), n) << c.what;
    else if (c.expectKept)
        EXPECT_EQ(K3DFloatVector(1, 0, 0), n) << c.what;
    else
        EXPECT_NE(K3DFloatVector(0, 0, -1), n) << c.what;
    EXPECT_EQ(c.baseFlags & Patch::flagExcluded, s.base.GetPatchAt(0)->GetFlags() & Patch::flagExcluded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeightMeshPairs,
    ::testing::Values(PairCase{"by name", L"b", 0, 0, false, false, true, false},
                      // Layer 0 ("a", weight 0) for an unknown name: the recomputed normal.
                      PairCase{"unknown name", L"gone", 0, 0, false, false, false, false},
                      PairCase{"explicit normals kept", L"a", Patch::flagNormalsFixed, 0, false, false, false, true},
                      PairCase{"excluded base", L"b", 0, Patch::flagExcluded, false, false, false, true},
                      PairCase{"no layer at all", L"b", 0, 0, true, false, false, true},
                      PairCase{"point counts differ", L"b", 0, 0, false, true, false, true}));
