// The mirror modifier: its parameter table, the naming rule of weight maps,
// the mirrored copies with their welded seam, turned faces and exchanged
// weights, and the partner layers it creates with reflected matrices.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/modifiers/k3d_mirror_mesh_controller.h"

using namespace KovaraGL;
using namespace modifier_test;

namespace {

// Right-handed product: Cross of (1, 0, 0) and (0, 1, 0) gives (0, 0, 1). The result is not
// normalised, so DrawnNormal compares lengths as well as directions.
K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// The drawn normal of grid face f: the geometric normal of (P00, P10, P01),
// negated for a back face.
K3DFloatVector DrawnNormal(const Patch &patch, uint32_t f)
{
    // GetFaceCorners fills four corners, but the first three are enough for the normal of a flat
    // face; the edges start at corner 0 and run to corners 1 and 2.
    uint32_t corners[4];
    patch.GetFaceCorners(f, corners);
    K3DFloatVector n = Cross(patch.GetPosition(corners[1]) - patch.GetPosition(corners[0]),
                             patch.GetPosition(corners[2]) - patch.GetPosition(corners[0]));
    // Face byte 1 marks the front side. Any other value counts as a back face here, including the
    // 0xFF that the mirrored copy carries.
    if (patch.GetFaceByte(f) != 1)
        n = -n;
    return n;
}

// A 3 × 2 grid on x = 0, 1, 2 with tilted normals, mirrored across x = 1.
struct MirrorSetUp
{
    // All normals get the unit vector (0.6, 0, 0.8). Its x part changes sign under the reflection,
    // so a normal copied without reflection shows up. The axis keeps its default "x", so only the
    // base position is set, and a point at x lands at 2 − x.
    MirrorSetUp()
    {
        Patch *p = AddFlatGrid(model, 3, 2);
        for (uint32_t k = 0; k < p->GetPointCount(); ++k)
            p->SetNormal(k, K3DFloatVector(0.6f, 0, 0.8f));
        mirror.SetParameterVector(0, K3DVector(1, 0, 0));
    }
    Editor model;
    K3DMirrorMeshController mirror;
};

} // namespace

TEST(MirrorMeshModifier, ParameterTableOptionsAndDocument)
{
    K3DMirrorMeshController mirror;
    ExpectTable(mirror, {{L"base_position", L"基準座標", SC::typeVector, 0x1, 0.0, 1.0},
                         {L"mirror_axis", L"反転軸", SC::typeString, 0xd, 0.0, 1.0},
                         {L"seam_flag", L"近接頂点縮退", SC::typeBool, 0x1, 0.0, 1.0},
                         {L"seam_gap", L"縮退許容距離", SC::typeReal, 0x40, 0.0, 1.0},
                         {L"mirror_weight", L"ウェイトマップ自動反転", SC::typeBool, 0x11, 0.0, 1.0},
                         {L"weight_name_rule", L"反転名規則", SC::typeString, 0xd, 0.0, 1.0},
                         {L"weight_right_name", L"ウェイト右側名", SC::typeCommand, 0x1, 0.0, 1.0},
                         {L"weight_left_name", L"ウェイト左側名", SC::typeCommand, 0x1, 0.0, 1.0}});
    EXPECT_STREQ(L"mesh_mirror", mirror.GetTypeId());
    EXPECT_STREQ(L"鏡映反転", mirror.GetParameterGroupName(0));
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"y", L"z"}), Options(mirror, 1));
    EXPECT_EQ((std::vector<std::wstring>{L"inclusive", L"match_lead", L"match_end"}), Options(mirror, 5));
    // Starts as true so that the false written by Options for a parameter without choices can be
    // told from an untouched variable.
    bool bAnswer = true;
    EXPECT_TRUE(Options(mirror, 2, &bAnswer).empty());
    EXPECT_FALSE(bAnswer);
    EXPECT_STREQ(L"x", mirror.GetParameterString(1));
    EXPECT_STREQ(L"inclusive", mirror.GetParameterString(5));
    EXPECT_STREQ(L"右", mirror.GetParameterString(6));
    EXPECT_STREQ(L"左", mirror.GetParameterString(7));
    EXPECT_TRUE(mirror.GetParameterBool(2));
    EXPECT_TRUE(mirror.GetParameterBool(4));
    // The choices are matched by exact case: "Y" is not "y", so the call leaves the earlier "x" in
    // place.
    mirror.SetParameterString(1, L"Y");
    EXPECT_STREQ(L"x", mirror.GetParameterString(1));
    for (int i : {5, 6, 7})
        EXPECT_TRUE(mirror.IsParameterEnabled(i));
    // Parameter 4 is the switch for the weight maps. Turning it off disables the rule and both
    // side names, while the base position stays enabled.
    mirror.SetParameterBool(4, false);
    for (int i : {5, 6, 7})
        EXPECT_FALSE(mirror.IsParameterEnabled(i));
    EXPECT_TRUE(mirror.IsParameterEnabled(0));

    // Every parameter changed (the weight switch on, so that the names are
    // written) travels through the document.
    K3DMirrorMeshController changed;
    changed.SetParameterVector(0, K3DVector(1.5, -2, 3));
    changed.SetParameterString(1, L"z");
    changed.SetParameterBool(2, false);
    changed.SetParameterReal(3, 0.125);
    changed.SetParameterString(5, L"match_end");
    changed.SetParameterString(6, L"R");
    changed.SetParameterString(7, L"L");
    K3DMirrorMeshController back;
    // ReadBack also fills the second controller from the first one's document, so the single
    // checks on it must come after this line. Equal texts alone would not show a value that both
    // sides failed to write; the checks below catch that.
    EXPECT_EQ(XmlText(changed), ReadBack(changed, back));
    EXPECT_STREQ(L"z", back.GetParameterString(1));
    EXPECT_FALSE(back.GetParameterBool(2));
    EXPECT_NEAR(0.125, back.GetParameterReal(3), 1e-9);
    EXPECT_STREQ(L"match_end", back.GetParameterString(5));
    EXPECT_STREQ(L"R", back.GetParameterString(6));
    EXPECT_STREQ(L"L", back.GetParameterString(7));
    K3DVector v;
    back.GetParameterVector(v, 0);
    EXPECT_EQ(-2.0, v.y);
}

// One naming example: the rule and the two side names go into parameters 5, 6 and 7. Where
// expected equals name, the map has no side under that rule and must keep its name.
struct NameCase
{
    const wchar_t *rule;
    const wchar_t *right;
    const wchar_t *left;
    const wchar_t *name;
    const wchar_t *expected;
};

class MirrorWeightNames : public ::testing::TestWithParam<NameCase>
{};

// MirrorWeightName depends only on the three parameters set here, so it can be checked without an
// item, a model or any weight layers.
TEST_P(MirrorWeightNames, FollowTheRule)
{
    const NameCase &c = GetParam();
    K3DMirrorMeshController mirror;
    mirror.SetParameterString(5, c.rule);
    mirror.SetParameterString(6, c.right);
    mirror.SetParameterString(7, c.left);
    KSystem::KString result = mirror.MirrorWeightName(KSystem::KString(c.name));
    EXPECT_STREQ(c.expected, ComposerText(result));
}

// The right name is tried before the left one, and a hit is exchanged for the other. With
// "inclusive", 左腕 has no 右, so its 左 becomes 右. The lead and end rules look at one end only:
// arm_R_ does not start with R_ and stays. Case counts, so arm.R does not end with .r. If either
// side name is empty nothing is renamed, even when the other one occurs, as in 腕右 with an empty
// left name.
INSTANTIATE_TEST_SUITE_P(Cases, MirrorWeightNames,
                         ::testing::Values(NameCase{L"inclusive", L"右", L"左", L"腕右", L"腕左"},
                                           NameCase{L"inclusive", L"右", L"左", L"左腕", L"右腕"},
                                           // Only the first R is replaced, and R before L.
                                           NameCase{L"inclusive", L"右", L"左", L"左右右", L"左左右"},
                                           NameCase{L"inclusive", L"右", L"左", L"胴", L"胴"},
                                           NameCase{L"match_lead", L"R_", L"L_", L"R_arm", L"L_arm"},
                                           NameCase{L"match_lead", L"R_", L"L_", L"L_arm", L"R_arm"},
                                           NameCase{L"match_lead", L"R_", L"L_", L"arm_R_", L"arm_R_"},
                                           NameCase{L"match_end", L"右", L"左", L"腕右", L"腕左"},
                                           NameCase{L"match_end", L"右", L"左", L"右腕", L"右腕"},
                                           NameCase{L"match_end", L"右", L"左", L"腕左", L"腕右"},
                                           NameCase{L"match_end", L".r", L".l", L"arm.R", L"arm.R"},
                                           // An empty name would occur in every name: no renaming.
                                           NameCase{L"inclusive", L"", L"左", L"腕", L"腕"},
                                           NameCase{L"inclusive", L"右", L"", L"腕右", L"腕右"},
                                           NameCase{L"match_lead", L"", L"L", L"arm", L"arm"},
                                           NameCase{L"match_end", L"R", L"", L"armR", L"armR"}));

// The copy: reflected points and normals, welded on the plane, turned faces
// whose drawn normals are the reflected originals'.
TEST(MirrorMeshModifier, MirroredCopyWeldsOnThePlaneAndTurnsFaces)
{
    MirrorSetUp s;
    // The copy must be taken before the modifier runs: the model is changed in place, and welding
    // replaces the source's normals on the seam too.
    Editor original;
    original.CopyFrom(s.model);
    EXPECT_EQ(&s.model, s.mirror.ModifyMeshEditor(&s.model, nullptr));
    ASSERT_EQ(2u, s.model.GetPatchCount());
    const Patch *a = s.model.GetPatchAt(0), *b = s.model.GetPatchAt(1);
    EXPECT_STREQ(L"body_mirror", b->GetName().GetBuffer());
    const Patch *o = original.GetPatchAt(0);
    for (uint32_t k = 0; k < o->GetPointCount(); ++k)
    {
        const K3DFloatVector P = o->GetPosition(k);
        // An exact comparison is enough because the grid's x values are the small whole numbers 0,
        // 1 and 2. It picks points 1 and 4, the middle column.
        if (P.x == 1.0f)
        {
            // On the plane: one point, the mean normal.
            EXPECT_EQ(a->GetPosition(k), b->GetPosition(k)) << k;
            // The mean of (0.6, 0, 0.8) and its reflection (−0.6, 0, 0.8) is (0, 0, 0.8), which
            // normalises to (0, 0, 1).
            EXPECT_NEAR(0.0f, b->GetNormal(k).x, 1e-6) << k;
            EXPECT_NEAR(1.0f, b->GetNormal(k).z, 1e-6) << k;
            KSystem::KArray<K3DMeshEditor::PatchPoint> welded;
            // The query takes a non-const patch pointer, hence the cast. The list is then searched
            // for the source point with the same index, as neither its order nor its length is
            // assumed.
            ASSERT_TRUE(s.model.CollectWeldedPoints(welded, K3DMeshEditor::PatchPoint{const_cast<Patch *>(b), k}));
            bool bHasSource = false;
            for (uint32_t i = 0; i < welded.GetLength(); ++i)
                bHasSource = bHasSource || (welded[i].patch == a && welded[i].index == k);
            EXPECT_TRUE(bHasSource) << k;
        }
        else
        {
            EXPECT_EQ(P, a->GetPosition(k)) << k;
            // Points off the plane trade places: x = 0 goes to 2 and x = 2 goes to 0. The copy
            // therefore covers the same span as the source and only the middle column is welded.
            EXPECT_EQ(K3DFloatVector(2 - P.x, P.y, P.z), b->GetPosition(k)) << k;
            EXPECT_EQ(K3DFloatVector(-0.6f, 0, 0.8f), b->GetNormal(k)) << k;
        }
    }
    // A face is numbered by the grid point at its first corner, so the loop runs over points and
    // skips those that start no face. With 3 columns and 2 rows, faces 0 and 1 remain; the 3 in
    // the division is the column count.
    for (uint32_t f = 0; f < b->GetGridPointCount(); ++f)
    {
        if (!b->IsValidGridFace(f % 3, f / 3))
            continue;
        EXPECT_EQ(0xFF, b->GetFaceByte(f)) << f;
        // Reflected points reverse the winding. Face 0 of the source has edges along +x and +y and
        // normal (0, 0, 1); in the copy the first edge runs along −x, which gives (0, 0, −1), and
        // the back-face byte negates it to (0, 0, 1) again. Without the turned byte the copy would
        // be drawn inside out.
        const K3DFloatVector n = DrawnNormal(*o, f), m = DrawnNormal(*b, f);
        EXPECT_EQ(K3DFloatVector(-n.x, n.y, n.z), m) << f;
    }
    EXPECT_EQ("", mesh_edit_fixtures::EditorFault(s.model));
}

// Without seam welding a point on the plane keeps a coincident twin; an
// excluded patch is neither copied nor welded; a second application
// doubles the patches again with the suffix twice.
TEST(MirrorMeshModifier, TwinsExcludedPatchesAndRepeatedApplication)
{
    MirrorSetUp s;
    s.mirror.SetParameterBool(2, false);
    // The wall's point 0 is put on the mirror plane, at the same place as point 1 of the body, so
    // that it would be a candidate for copying and welding if the excluded flag were ignored.
    Patch *pExcluded = AddFlatGrid(s.model, 2, 2, L"wall");
    pExcluded->ModifyFlags(Patch::flagExcluded, 0);
    pExcluded->SetPosition(0, K3DFloatVector(1, 0, 0));
    s.mirror.ModifyMeshEditor(&s.model, nullptr);
    // The body, the wall and one copy, which is appended after the existing patches; the wall adds
    // none.
    ASSERT_EQ(3u, s.model.GetPatchCount());
    const Patch *b = s.model.GetPatchAt(2);
    EXPECT_STREQ(L"body_mirror", b->GetName().GetBuffer());
    EXPECT_EQ(s.model.GetPatchAt(0)->GetPosition(1), b->GetPosition(1));
    KSystem::KArray<K3DMeshEditor::PatchPoint> welded;
    // CollectWeldedPoints returns false for a point that belongs to no weld, although its twin
    // lies at exactly the same position.
    EXPECT_FALSE(s.model.CollectWeldedPoints(welded, K3DMeshEditor::PatchPoint{const_cast<Patch *>(b), 1}));
    EXPECT_EQ(K3DFloatVector(1, 0, 0), pExcluded->GetPosition(0));

    s.mirror.ModifyMeshEditor(&s.model, nullptr);
    // The second run copies the body and its first copy but again not the wall, so 3 patches
    // become 5. The last one comes from patch 2, which already carries the suffix.
    ASSERT_EQ(5u, s.model.GetPatchCount());
    EXPECT_STREQ(L"body_mirror_mirror", s.model.GetPatchAt(4)->GetName().GetBuffer());
}

namespace {

// Row-major matrix for column vectors, with the translation in the last column. It works in
// double, so that the expected matrix is computed apart from the modifier and with less rounding
// than its float result.
struct Matrix4
{
    double m[4][4];
};

Matrix4 Product(const Matrix4 &a, const Matrix4 &b)
{
    // The empty braces set all elements to zero, which the summing below relies on.
    Matrix4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// The inverse of a rigid-with-scale affine matrix, by the 3 × 3 inverse.
Matrix4 AffineInverse(const Matrix4 &a)
{
    const double(*m)[4] = a.m;
    // The determinant must not be zero, as every element is divided by it. The last row of the
    // argument is not read but taken as 0, 0, 0, 1.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix4 r{};
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    // The inverse translation is −A⁻¹t, so the 3 × 3 part of the result has to be complete before
    // this loop.
    for (int i = 0; i < 3; ++i)
        r.m[i][3] = -(r.m[i][0] * m[0][3] + r.m[i][1] * m[1][3] + r.m[i][2] * m[2][3]);
    r.m[3][3] = 1;
    return r;
}

} // namespace

// On an item turned and moved: with "match_end" the 右/左 pair exchanges its
// weights in the copy, a 右 map without partner gets a 左 map whose matrix is
// the reflection of its own in item space, and maps without a side stay.
TEST(MirrorMeshModifier, WeightMapsExchangeAndMissingPartnersAreCreated)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    // A turn by 0.5 about z together with a shift: a plain identity transform would give the same
    // result whether or not the item's transform is taken into account.
    const double c = std::cos(0.5), sn = std::sin(0.5);
    pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, K3DMatrix(c, -sn, 0, sn, c, 0, 0, 0, 1));
    pItem->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(3, -1, 2));
    K3DMirrorMeshController *pMirror = new K3DMirrorMeshController;
    // Weight maps are paired and created only for a controller that belongs to an item, so it is
    // attached before it runs. The model below is a separate one and is passed in directly.
    pItem->AddController(pMirror);
    pMirror->SetParameterString(5, L"match_end");
    pMirror->SetParameterVector(0, K3DVector(1, 0, 0));

    Editor model;
    Patch *p = AddFlatGrid(model, 3, 2);
    for (const wchar_t *name : {L"腕右", L"腕左", L"脚右", L"胴"})
        model.InsertWeightLayer(model.GetWeightLayerCount(), name);
    // Each layer and point gets its own value: layer 2 at point 3 holds 0.33, and the point part
    // stays at 0.05 or less, below the step of 0.1 between layers. A mixed-up layer or point
    // therefore fails the comparison.
    for (uint32_t k = 0; k < p->GetPointCount(); ++k)
        for (uint32_t l = 0; l < 4; ++l)
            p->SetWeight(k, l, 0.1f * (l + 1) + 0.01f * k);
    // The record is given to 脚右, the map without a partner. Its flag, reserved value and turned
    // matrix differ from one another in kind, so that each can be looked for in the created
    // record.
    K3DMeshEditor::WeightLayerInfo info;
    info.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
    info.reserved[1] = 7;
    info.matrix = K4DFloatMatrix(0.8, -0.6, 0, 1.5, 0.6, 0.8, 0, -0.5, 0, 0, 1, 2, 0, 0, 0, 1);
    model.SetWeightLayerInfo(2, info);

    pMirror->ModifyMeshEditor(&model, nullptr);
    // Only 脚右 lacks a partner, so four layers become five: 腕右 and 腕左 already form a pair, and 胴
    // has no side.
    ASSERT_EQ(5u, model.GetWeightLayerCount());
    EXPECT_STREQ(L"脚左", model.GetWeightLayerName(4));
    const Patch *a = model.GetPatchAt(0), *b = model.GetPatchAt(1);
    for (uint32_t k = 0; k < a->GetPointCount(); ++k)
    {
        // The copy swaps layers 0 and 1, and 脚右 moves to the new layer 4. The copy's own 脚右 must
        // be zero because the source had no 脚左 weights to hand over, and the source has zero in
        // the new layer.
        EXPECT_FLOAT_EQ(a->GetWeight(k, 0), b->GetWeight(k, 1)) << k;
        EXPECT_FLOAT_EQ(a->GetWeight(k, 1), b->GetWeight(k, 0)) << k;
        EXPECT_FLOAT_EQ(a->GetWeight(k, 2), b->GetWeight(k, 4)) << k;
        EXPECT_FLOAT_EQ(0.0f, b->GetWeight(k, 2)) << k;
        EXPECT_FLOAT_EQ(0.0f, a->GetWeight(k, 4)) << k;
        EXPECT_FLOAT_EQ(a->GetWeight(k, 3), b->GetWeight(k, 3)) << k;
    }

    // The created record: the fixed fields of 脚右, the matrix H⁻¹ X′.
    const K3DMeshEditor::WeightLayerInfo *pCreated = model.GetWeightLayerInfo(4);
    ASSERT_NE(nullptr, pCreated);
    EXPECT_EQ(info.flags, pCreated->flags);
    EXPECT_EQ(7u, pCreated->reserved[1]);
    K3DMatrix R;
    K3DVector T;
    pItem->GetGlobalTransform(R, T);
    // H takes item coordinates to the space in which the mirror plane lies. It is built from the
    // item's own transform, not from the parameters set above.
    const Matrix4 H{{{R.m00, R.m01, R.m02, T.x}, {R.m10, R.m11, R.m12, T.y}, {R.m20, R.m21, R.m22, T.z}, {0, 0, 0, 1}}};
    Matrix4 L{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            L.m[i][j] = info.matrix.m[i][j];
    const Matrix4 X = Product(H, L);
    const double M[3] = {-1, 1, 1};
    Matrix4 Xm = X;
    for (int i = 0; i < 3; ++i)
    {
        // Multiplying by M on both sides negates the elements that have exactly one index on x and
        // keeps the others. The matrix stays a proper rotation; a reflection on one side only
        // would leave it left-handed.
        for (int j = 0; j < 3; ++j)
            Xm.m[i][j] = M[i] * X.m[i][j] * M[j];
        // The position is reflected as a point: x becomes 2 − x, where 2 is twice the base
        // position's x, and y and z stay.
        Xm.m[i][3] = M[i] * X.m[i][3] + (i == 0 ? 2.0 : 0.0);
    }
    // The reflection was applied after H, so H⁻¹ brings the result back to the item's coordinates,
    // in which layer matrices are stored.
    const Matrix4 expected = Product(AffineInverse(H), Xm);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(expected.m[i][j], pCreated->matrix.m[i][j], 1e-5) << i << "," << j;

    // Without an item no map is paired or created.
    K3DMirrorMeshController alone;
    alone.SetParameterString(5, L"match_end");
    const uint32_t nLayers = model.GetWeightLayerCount();
    Editor again;
    again.CopyFrom(model);
    // Removing the created layer leaves 脚右 without a partner once more, so an unattached
    // controller that did create layers would bring the count back to nLayers.
    again.RemoveWeightLayers(4, 1);
    alone.ModifyMeshEditor(&again, nullptr);
    EXPECT_EQ(nLayers - 1, again.GetWeightLayerCount());
}

// An empty right or left name creates no layers, however often the
// modifier runs.
TEST(MirrorMeshModifier, EmptySideNameCreatesNoLayers)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    K3DMirrorMeshController *pMirror = new K3DMirrorMeshController;
    pItem->AddController(pMirror);
    // Only the right name is emptied and the item is attached, so layer creation is otherwise
    // possible. An empty name would be found in 腕, and 脚左 would turn into 脚, a layer that does not
    // exist.
    pMirror->SetParameterString(6, L"");
    Editor model;
    AddFlatGrid(model, 2, 2);
    model.InsertWeightLayer(0, L"腕");
    model.InsertWeightLayer(1, L"脚左");
    // Several runs on the same model show growth: a layer added in one run would be a source for
    // the next. The patches may multiply here; only the layer count must stay at two.
    for (int i = 0; i < 3; ++i)
        pMirror->ModifyMeshEditor(&model, nullptr);
    EXPECT_EQ(2u, model.GetWeightLayerCount());
}
