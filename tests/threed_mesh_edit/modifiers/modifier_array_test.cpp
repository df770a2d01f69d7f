// The array modifier: its parameter table, the placements of the copies
// (recomputed here in double precision), their names, the welded seams of
// lines and rings, the copies from the base model and the count cap.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

#include <cmath>

using namespace KovaraGL;
using namespace modifier_test;

namespace {

const double kPi = 3.14159265358979323846;

struct Affine
{
    double m[3][3];
    double t[3];
};

Affine Multiply(const double a[3][3], const Affine &b)
{
    Affine r{};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r.m[i][j] += a[i][k] * b.m[k][j];
        for (int k = 0; k < 3; ++k)
            r.t[i] += a[i][k] * b.t[k];
    }
    return r;
}

// The step rotation as the modifier's conventions give it (X turning the
// other way from Y and Z).
void StepRotation(double D[3][3], int axis, double degrees)
{
    const double a = degrees * kPi / 180, s = std::sin(a), c = std::cos(a);
    const double X[3][3] = {{1, 0, 0}, {0, c, s}, {0, -s, c}};
    const double Y[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
    const double Z[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    const double(*src)[3] = axis == 0 ? X : axis == 1 ? Y : Z;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            D[i][j] = src[i][j];
}

// The placements of every copy, recomputed.
std::vector<Affine> Placements(const K3DMatrix &R, const K3DVector &zoom, const K3DVector &position, int axis,
                               double degrees, const K3DVector &center, const K3DVector &move,
                               const K3DVector &zoomDelta, int count)
{
    const double Rm[3][3] = {{R.m00, R.m01, R.m02}, {R.m10, R.m11, R.m12}, {R.m20, R.m21, R.m22}};
    const double z[3] = {zoom.x, zoom.y, zoom.z}, zd[3] = {zoomDelta.x, zoomDelta.y, zoomDelta.z};
    const double C[3] = {center.x, center.y, center.z}, mv[3] = {move.x, move.y, move.z};
    Affine p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            p.m[i][j] = Rm[i][j] * z[j];
    p.t[0] = position.x, p.t[1] = position.y, p.t[2] = position.z;
    double D[3][3];
    StepRotation(D, axis, degrees);
    std::vector<Affine> all;
    for (int n = 0; n < count; ++n)
    {
        all.push_back(p);
        Affine next = Multiply(D, p);
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
                next.m[i][j] *= zd[j];
            double e = C[i] + mv[i];
            for (int k = 0; k < 3; ++k)
                e -= D[i][k] * C[k];
            next.t[i] += e;
        }
        p = next;
    }
    return all;
}

K3DFloatVector Apply(const Affine &a, const K3DFloatVector &v, bool bNormal)
{
    double r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = a.m[i][0] * v.x + a.m[i][1] * v.y + a.m[i][2] * v.z + (bNormal ? 0 : a.t[i]);
    if (bNormal)
    {
        const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        for (double &x : r)
            x /= len;
    }
    return K3DFloatVector((float)r[0], (float)r[1], (float)r[2]);
}

// A wedge of 2 columns × 2 lines about the Y axis: column 0 on angle 0, column
// 1 turned by the angle (as the Y step turns), radii 1 and 2 in the lines.
Patch *AddWedge(Editor &model, double degrees)
{
    Patch *p = AddFlatGrid(model, 2, 2, L"wedge");
    const double a = degrees * kPi / 180;
    for (uint32_t l = 0; l < 2; ++l)
    {
        const float r = 1.0f + l;
        p->SetPosition(0, l, K3DFloatVector(r, 0, 0));
        p->SetPosition(1, l, K3DFloatVector((float)(r * std::cos(a)), 0, (float)(-r * std::sin(a))));
    }
    return p;
}

bool Welded(const Editor &model, Patch *a, uint32_t i, Patch *b, uint32_t j)
{
    KSystem::KArray<K3DMeshEditor::PatchPoint> welded;
    if (!model.CollectWeldedPoints(welded, K3DMeshEditor::PatchPoint{a, i}))
        return false;
    for (uint32_t k = 0; k < welded.GetLength(); ++k)
        if (welded[k].patch == b && welded[k].index == j)
            return true;
    return false;
}

} // namespace

TEST(ArrayMeshModifier, ParameterTableAndDocument)
{
    K3DArrayMeshController array;
    ExpectTable(array, {{L"position", L"基準座標", SC::typeVector, 0x3, 0.0, 1.0},
                        {L"rotation", L"基準回転", SC::typeRotation, 0x1, 0.0, 1.0},
                        {L"zoom", L"基準拡大率", SC::typeScale, 0x1, 0.0, 1.0},
                        {L"array_count", L"配列数", SC::typeInteger, 0x1, 0.0, 1.0},
                        {L"keep_original", L"元メッシュを保持", SC::typeBool, 0x1, 0.0, 1.0},
                        {L"move_delta", L"移動量", SC::typeVector, 0x3, 0.0, 1.0},
                        {L"rot_center", L"回転中心", SC::typeVector, 0x1, 0.0, 1.0},
                        {L"rot_axis", L"回転軸", SC::typeString, 0xd, 0.0, 1.0},
                        {L"rot_angle", L"回転角", SC::typeReal, 0x41, 0.0, 180.0},
                        {L"zoom_delta", L"拡大率差分", SC::typeScale, 0x1, 0.0, 1.0},
                        {L"seam_flag", L"近接頂点縮退", SC::typeBool, 0x1, 0.0, 1.0},
                        {L"seam_gap", L"縮退許容距離", SC::typeReal, 0x40, 0.0, 1.0}});
    EXPECT_STREQ(L"mesh_array", array.GetTypeId());
    EXPECT_STREQ(L"複製配列", array.GetParameterGroupName(0));
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"y", L"z"}), Options(array, 7));
    EXPECT_STREQ(L"y", array.GetParameterString(7));
    EXPECT_EQ(0, array.GetParameterInteger(3));
    EXPECT_TRUE(array.GetParameterBool(4));
    EXPECT_TRUE(array.GetParameterBool(10));
    K3DMatrix m;
    array.GetParameterMatrix(m, 1);
    EXPECT_EQ(1.0, m.m11);
    array.GetParameterMatrix(m, 0);
    EXPECT_EQ(1.0, m.m00);

    K3DArrayMeshController changed;
    changed.SetParameterVector(0, K3DVector(1, 2, 3));
    changed.SetParameterMatrix(1, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    changed.SetParameterVector(2, K3DVector(2, 2, 0.5));
    changed.SetParameterInteger(3, 7);
    changed.SetParameterBool(4, false);
    changed.SetParameterVector(5, K3DVector(0.25, 0, -1));
    changed.SetParameterVector(6, K3DVector(4, 0, 4));
    changed.SetParameterString(7, L"z");
    changed.SetParameterReal(8, 45);
    changed.SetParameterVector(9, K3DVector(0.5, 0.75, 0.875));
    changed.SetParameterBool(10, false);
    changed.SetParameterReal(11, 0.25);
    K3DArrayMeshController back;
    EXPECT_EQ(XmlText(changed), ReadBack(changed, back));
    EXPECT_EQ(7, back.GetParameterInteger(3));
    EXPECT_STREQ(L"z", back.GetParameterString(7));
    EXPECT_FALSE(back.GetParameterBool(4));
    EXPECT_NEAR(45, back.GetParameterReal(8), 1e-9);
}

// Count 0 changes nothing (even with the original dropped); count 1 with the
// original kept appends one copy placed by the base transform, unwelded.
TEST(ArrayMeshModifier, CountsZeroAndOne)
{
    Editor model, base;
    AddFlatGrid(model, 2, 2);
    base.CopyFrom(model);
    K3DArrayMeshController array;
    array.SetParameterBool(4, false);
    array.ModifyMeshEditor(&model, &base);
    EXPECT_EQ(1u, model.GetPatchCount());

    array.SetParameterBool(4, true);
    array.SetParameterInteger(3, 1);
    array.SetParameterVector(0, K3DVector(0, 0, 5));
    array.ModifyMeshEditor(&model, &base);
    ASSERT_EQ(2u, model.GetPatchCount());
    EXPECT_STREQ(L"body.1", model.GetPatchAt(1)->GetName().GetBuffer());
    EXPECT_EQ(K3DFloatVector(1, 1, 5), model.GetPatchAt(1)->GetPosition(3));
    EXPECT_EQ(K3DFloatVector(1, 1, 0), model.GetPatchAt(0)->GetPosition(3));
    EXPECT_EQ(0u, model.GetSeams().GetLength());
}

// Every copied point and normal against the placements recomputed in double
// precision: base rotation and zoom, step about X, Y and Z (X the other way)
// with a centre, a move and a step zoom of 0.9.
TEST(ArrayMeshModifier, CopiesFollowTheRecomputedPlacements)
{
    const double c = std::cos(0.3), s = std::sin(0.3);
    const K3DMatrix R(c, 0, s, 0, 1, 0, -s, 0, c);
    for (int axis = 0; axis < 3; ++axis)
    {
        Editor model;
        Patch *p = AddFlatGrid(model, 3, 2, L"body");
        for (uint32_t k = 0; k < p->GetPointCount(); ++k)
            p->SetNormal(k, K3DFloatVector(0.6f, 0, 0.8f));
        Editor source;
        source.CopyFrom(model);
        K3DArrayMeshController array;
        array.SetParameterMatrix(1, R);
        array.SetParameterVector(2, K3DVector(1.5, 1, 0.5));
        array.SetParameterVector(0, K3DVector(1, -2, 0.5));
        array.SetParameterInteger(3, 5);
        array.SetParameterString(7, axis == 0 ? L"x" : axis == 1 ? L"y" : L"z");
        array.SetParameterReal(8, 25);
        array.SetParameterVector(6, K3DVector(2, 1, -1));
        array.SetParameterVector(5, K3DVector(0.5, 0.25, 0));
        array.SetParameterVector(9, K3DVector(0.9, 0.9, 0.9));
        array.SetParameterBool(10, false);
        array.ModifyMeshEditor(&model, &source);
        const std::vector<Affine> placements =
            Placements(R, K3DVector(1.5, 1, 0.5), K3DVector(1, -2, 0.5), axis, 25, K3DVector(2, 1, -1),
                       K3DVector(0.5, 0.25, 0), K3DVector(0.9, 0.9, 0.9), 5);
        ASSERT_EQ(6u, model.GetPatchCount());
        const Patch *o = source.GetPatchAt(0);
        for (uint32_t n = 0; n < 5; ++n)
        {
            const Patch *q = model.GetPatchAt(1 + n);
            EXPECT_EQ(std::to_wstring(n + 1), std::wstring(q->GetName().GetBuffer() + 5, q->GetName().GetLength() - 5));
            for (uint32_t k = 0; k < o->GetPointCount(); ++k)
            {
                const K3DFloatVector P = Apply(placements[n], o->GetPosition(k), false);
                const K3DFloatVector N = Apply(placements[n], o->GetNormal(k), true);
                EXPECT_LT(Distance(P, q->GetPosition(k)), 1e-5f) << axis << " " << n << " " << k;
                EXPECT_LT(Distance(N, q->GetNormal(k)), 1e-5f) << axis << " " << n << " " << k;
            }
        }
    }
    // A quarter turn about X takes +Y to −Z; about Z it takes +X to +Y.
    Editor model;
    Patch *p = AddFlatGrid(model, 1, 1);
    p->SetPosition(0, K3DFloatVector(0, 1, 0));
    K3DArrayMeshController array;
    array.SetParameterInteger(3, 2);
    array.SetParameterString(7, L"x");
    array.SetParameterReal(8, 90);
    array.SetParameterBool(10, false);
    array.ModifyMeshEditor(&model, nullptr);
    EXPECT_LT(Distance(K3DFloatVector(0, 0, -1), model.GetPatchAt(2)->GetPosition(0)), 1e-6f);
}

// A ring of 12 wedges at 30° about Y: consecutive copies are welded along
// their shared edge, and the last copy closes onto the first; at 29° the
// last copy's edge lies away from the first and stays open.
TEST(ArrayMeshModifier, RingsWeldConsecutiveCopiesAndCloseWithinTheGap)
{
    for (double degrees : {30.0, 29.0})
    {
        Editor model;
        AddWedge(model, degrees);
        K3DArrayMeshController array;
        array.SetParameterInteger(3, 12);
        array.SetParameterReal(8, degrees);
        array.SetParameterReal(11, 1e-3);
        array.SetParameterBool(4, false);
        Editor base;
        base.CopyFrom(model);
        array.ModifyMeshEditor(&model, &base);
        ASSERT_EQ(12u, model.GetPatchCount());
        for (uint32_t n = 0; n + 1 < 12; ++n)
        {
            Patch *a = model.GetPatchAt(n), *b = model.GetPatchAt(n + 1);
            for (uint32_t l = 0; l < 2; ++l)
            {
                EXPECT_TRUE(Welded(model, a, a->PointIndex(1, l), b, b->PointIndex(0, l))) << degrees << " " << n;
                EXPECT_EQ(a->GetPosition(1, l), b->GetPosition(0, l));
            }
            EXPECT_FALSE(Welded(model, a, a->PointIndex(0, 0), b, b->PointIndex(1, 0)));
        }
        Patch *last = model.GetPatchAt(11), *first = model.GetPatchAt(0);
        EXPECT_EQ(degrees == 30.0, Welded(model, last, last->PointIndex(1, 0), first, first->PointIndex(0, 0)))
            << degrees;
        EXPECT_EQ("", mesh_edit_fixtures::EditorFault(model));
    }
}

// With the original dropped the copies come from the base model, so what
// earlier modifiers did to the working model does not reach them; an
// excluded source patch gives an empty named patch in every copy.
TEST(ArrayMeshModifier, CopiesFromTheBaseAndEmptyExcludedPatches)
{
    Editor base;
    AddFlatGrid(base, 2, 2, L"body");
    AddFlatGrid(base, 2, 2, L"wall")->ModifyFlags(Patch::flagExcluded, 0);
    Editor working;
    working.CopyFrom(base);
    working.GetPatchAt(0)->SetPosition(0, K3DFloatVector(50, 50, 50));
    AddFlatGrid(working, 3, 3, L"extra");
    K3DArrayMeshController array;
    array.SetParameterInteger(3, 2);
    array.SetParameterBool(4, false);
    array.SetParameterVector(5, K3DVector(10, 0, 0));
    array.ModifyMeshEditor(&working, &base);
    ASSERT_EQ(4u, working.GetPatchCount());
    const wchar_t *names[] = {L"body.1", L"wall.1", L"body.2", L"wall.2"};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_STREQ(names[i], working.GetPatchAt(i)->GetName().GetBuffer()) << i;
    EXPECT_EQ(K3DFloatVector(0, 0, 0), working.GetPatchAt(0)->GetPosition(0));
    EXPECT_EQ(K3DFloatVector(10, 0, 0), working.GetPatchAt(2)->GetPosition(0));
    EXPECT_EQ(0u, working.GetPatchAt(1)->GetPointCount());
    EXPECT_EQ(0u, working.GetPatchAt(3)->GetPointCount());
}

// A count beyond the cap appends only the capped number of copies.
TEST(ArrayMeshModifier, CountIsCapped)
{
    Editor model;
    AddFlatGrid(model, 1, 1);
    K3DArrayMeshController array;
    array.SetParameterInteger(3, 5000);
    array.SetParameterBool(10, false);
    array.ModifyMeshEditor(&model, nullptr);
    EXPECT_EQ(1u + (uint32_t)k3dMaxArrayCopies, model.GetPatchCount());
    EXPECT_EQ(5000, array.GetParameterInteger(3));
}
