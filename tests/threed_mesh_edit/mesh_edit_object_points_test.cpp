// The editor object's operations on selected points: the welds (one point,
// by distance against the literal pairwise loop), the release, alignment,
// texture transform, colours and weights with their averages, the split of
// shared extra points, and the target points past their patch.
#include "tests/threed_mesh_edit/support/mesh_edit_object_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace KovaraGL;
using namespace mesh_edit_tools;

namespace {

// Compares each axis by itself against an absolute tolerance of 1e-6, so it suits the small
// coordinates used here. A NaN coordinate gives false, because the comparison then fails.
bool Near(const K3DFloatVector &a, float x, float y, float z)
{
    return std::fabs(a.x - x) < 1e-6f && std::fabs(a.y - y) < 1e-6f && std::fabs(a.z - z) < 1e-6f;
}

// The distance weld as worded: every later unmarked point j within the
// radius of point i, in order, joins i's group.
void LiteralWeldNear(Object &object, const Object::WeldParam &param, uint32_t flag)
{
    // Held in a variable of its own before the first weld, so that i, j and the marks keep meaning
    // the same entries while the welds below work on the object.
    const K3DSelectPointSet selected = object.GetSelectPoints();
    const uint32_t n = selected.GetLength();
    std::vector<bool> marked(n, false);
    for (uint32_t i = 0; i < n; ++i)
    {
        const Editor::SelectPoint &a = selected[i];
        const uint32_t C = a.patch->GetColumnCount();
        // Points past the grid have no line or column, so every mode but 0 passes over them. This
        // also keeps C from being zero where it is divided by below.
        if (param.mode != 0 && a.index >= a.patch->GetGridPointCount())
            continue;
        K3DSelectPointSet group;
        for (uint32_t j = i + 1; j < n; ++j)
        {
            const Editor::SelectPoint &b = selected[j];
            // The mark bars j from joining a second group, but i is not tested for it. A marked
            // point therefore still gets its turn as the start of a group, which is how chains
            // longer than the radius come about.
            if (marked[j])
                continue;
            // index / C is the line and index % C the column. The patch comparison has to come
            // first, since C belongs to a's patch and says nothing about points of another one.
            // Mode 1 keeps to one line and mode 2 to one column; any other nonzero mode, such as
            // the 3 that the random test also draws, asks for no more than two grid points of the
            // same patch.
            if (param.mode != 0 &&
                (b.patch != a.patch || b.index >= b.patch->GetGridPointCount() ||
                 (param.mode == 1 && b.index / C != a.index / C) || (param.mode == 2 && b.index % C != a.index % C)))
                continue;
            // Positions are read at the moment of the test, not gathered up front, so a point
            // moved by an earlier group is measured from where it is now. Gathering them before
            // the loop could change which points join.
            const K3DFloatVector p = a.patch->GetPosition(a.index), q = b.patch->GetPosition(b.index);
            // The differences are taken in double, and the radius itself counts as near. A rewrite
            // in float, or with a strict comparison, could decide differently for points right at
            // the radius.
            const double dx = (double)p.x - q.x, dy = (double)p.y - q.y, dz = (double)p.z - q.z;
            if (std::sqrt(dx * dx + dy * dy + dz * dz) <= param.radius)
            {
                marked[j] = true;
                group.Add(b);
            }
        }
        // Point i is added after this check, so a point without neighbours is left as it is
        // instead of being welded to itself.
        if (group.GetLength() == 0)
            continue;
        group.Add(a);
        // The expansion comes before the conversion to patch points, so that partners from earlier
        // welds are in the set that is shrunk and averaged, even if they lie outside the radius or
        // the selection.
        object.ExpandSelectionToWelded(group);
        K3DPatchPointSet points;
        object.PointsFromSelection(points, group, 0.0f);
        object.K3DMeshEditor::ShrinkPoints(points, flag);
        object.WeldToMean(points);
    }
}

} // namespace

TEST(MeshEditObjectPoints, WeldsAndRelease)
{
    // Shrink of A, A, B in set order: the walk starts from B, so A counts
    // once: the mean of A and B.
    {
        Object object;
        Patch *pPatch = AddGrid(object, 3, 1);
        // With A = (1, 1, 1) counted once and B = (3, 5, 7), the mean is (2, 3, 4). Counting both
        // copies of A would give about (1.67, 2.33, 3), which the checks below would catch.
        pPatch->SetPosition(0, K3DFloatVector(1, 1, 1));
        pPatch->SetPosition(1, K3DFloatVector(1, 1, 1));
        pPatch->SetPosition(2, K3DFloatVector(3, 5, 7));
        SelectPoints(object, pPatch, {0, 1, 2});
        object.ShrinkSelectedPoints(0, nullptr);
        for (uint32_t p = 0; p < 3; ++p)
            EXPECT_TRUE(Near(pPatch->GetPosition(p), 2, 3, 4)) << p;
        EXPECT_TRUE(Welded(object, pPatch, 0, pPatch, 2));
        // Releasing one point dissolves its weld.
        SelectPoints(object, pPatch, {0});
        object.UntiShrinkSelectedPoints(nullptr);
        EXPECT_FALSE(Welded(object, pPatch, 0, pPatch, 2));
    }
    // Mode 1 welds within one line only; a point claimed by an earlier group
    // still starts a group of its own with later unclaimed points.
    {
        Object object;
        Patch *pPatch = AddGrid(object, 3, 2);
        // With radius 0.2, point 0 reaches point 1 at distance 0.1 but not point 2 at 0.24. Point
        // 1 then reaches point 2, whether measured from 0.1 (distance 0.14) or from the midpoint
        // 0.05 (distance 0.19). Points 3 and 5 are likewise joined through point 4. The two lines
        // are 0.05 apart, well within the radius, so it is the mode that keeps 0 and 3 separate.
        const float xs[3] = {0.0f, 0.1f, 0.24f};
        for (uint32_t c = 0; c < 3; ++c)
        {
            pPatch->SetPosition(c, 0, K3DFloatVector(xs[c], 0, 0));
            pPatch->SetPosition(c, 1, K3DFloatVector(xs[c], 0.05f, 0));
        }
        SelectPoints(object, pPatch, {0, 1, 2, 3, 4, 5});
        object.WeldNearPoints(Object::WeldParam{1, 0.2f}, 0, nullptr);
        EXPECT_TRUE(Welded(object, pPatch, 0, pPatch, 1));
        EXPECT_TRUE(Welded(object, pPatch, 1, pPatch, 2));
        EXPECT_TRUE(Welded(object, pPatch, 3, pPatch, 5));
        EXPECT_FALSE(Welded(object, pPatch, 0, pPatch, 3));
        // The target points took in the new partners.
        EXPECT_EQ(6u, object.GetTargetPoints().GetLength());
    }
}

TEST(MeshEditObjectPoints, DistanceWeldMatchesTheLiteralLoop)
{
    for (uint32_t seed = 1; seed <= 200; ++seed)
    {
        std::mt19937 r(seed);
        Object fast, literal;
        for (Object *pObject : {&fast, &literal})
        {
            // Seeded afresh for each object, so both draw the same numbers and start as equal
            // models. The selection and the weld parameters come from r, which is drawn from once
            // per seed.
            std::mt19937 rm(seed * 31u);
            for (int k = 0; k < 2; ++k)
            {
                // C++ leaves the order of evaluating arguments open, so the same seed may build a
                // different model under another compiler.
                Patch *pPatch = AddGrid(*pObject, 3 + rm() % 4, 2 + rm() % 4);
                for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
                    pPatch->SetPosition(p,
                                        K3DFloatVector(mesh_edit_models::Uniform(rm, 0, 1),
                                                       mesh_edit_models::Uniform(rm, 0, 1), (float)(rm() % 2) * 0.5f));
                // About half of the patches start with points 0 and 1 already in one set, so that
                // the weld also meets partners it did not create.
                if (rm() % 2 == 0)
                {
                    const uint32_t pair[2] = {0, 1};
                    pPatch->MakeDegenerateSet(0, pair, 2);
                }
            }
        }
        K3DSelectPointSet selection;
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t p = 0; p < fast.GetPatchAt(k)->GetPointCount(); ++p)
                if (r() % 3 != 0)
                    selection.Add(Editor::SelectPoint{fast.GetPatchAt(k), p, (r() % 4) * 0.25f});
        selection.Sort();
        K3DSelectPointSet same;
        // A selected point holds a pointer to its patch, so the selection is carried over to the
        // second model by patch index, with point index and weight unchanged.
        for (uint32_t i = 0; i < selection.GetLength(); ++i)
            same.Add(Editor::SelectPoint{literal.GetPatchAt(fast.GetPatchIndex(selection[i].patch)), selection[i].index,
                                         selection[i].weight});
        same.Sort();
        fast.SetSelectPoints(selection);
        literal.SetSelectPoints(same);
        // Modes 0 to 3 are all drawn. The z coordinates are 0 or 0.5 and the radius stays within
        // 0.4, so before any weld moves them, points of different z are too far apart to join.
        const Object::WeldParam param{(int)(r() % 4), mesh_edit_models::Uniform(r, 0, 0.4f)};
        fast.WeldNearPoints(param, 0, nullptr);
        LiteralWeldNear(literal, param, 0);
        // An empty string means that no difference was found. The seed is printed because it is
        // enough to rebuild the failing case.
        ASSERT_EQ("", mesh_edit_models::ModelDifference(fast, literal)) << seed;
    }
}

TEST(MeshEditObjectPoints, AlignTransformColorsAndWeights)
{
    Object object;
    object.InsertWeightLayer(0, L"w");
    Patch *pPatch = AddGrid(object, 3, 2);
    Patch *pOther = AddGrid(object, 2, 2);
    // Point 5 is welded to a point of the other patch: a target point.
    K3DPatchPointSet pair;
    pair.Add(Editor::PatchPoint{pPatch, 5});
    pair.Add(Editor::PatchPoint{pOther, 0});
    pair.Sort();
    object.K3DMeshEditor::ShrinkPoints(pair, 0);
    pPatch->SetPosition(0, K3DFloatVector(0, -1, 0));
    pPatch->SetPosition(5, K3DFloatVector(0, 3, 0));
    SelectPoints(object, pPatch, {0, 5});
    // Two points are selected, and the partner of point 5 in the other patch makes the third
    // target. The checks on pOther below depend on it.
    ASSERT_EQ(3u, object.GetTargetPoints().GetLength());

    // The expected 1 lies halfway between the y values -1 and 3 set above.
    object.AlignSelectedPoints(Object::AlignParam{1, 2, 0}, nullptr);
    EXPECT_EQ(1.0f, pPatch->GetPosition(0).y);
    EXPECT_EQ(1.0f, pPatch->GetPosition(5).y);
    EXPECT_EQ(1.0f, pOther->GetPosition(0).y);
    // With 3 as its first field the alignment writes the texture coordinate u instead of a
    // position, and the partner in the other patch receives it too.
    object.AlignSelectedPoints(Object::AlignParam{3, 7, 0.25f}, nullptr);
    EXPECT_EQ(0.25f, pOther->GetUV(0).u);

    // Weights 0, 0.5 and 1 under a shift of the texture coordinates.
    K3DSelectPointSet soft;
    soft.Add(Editor::SelectPoint{pPatch, 1, 0.0f});
    soft.Add(Editor::SelectPoint{pPatch, 2, 0.5f});
    soft.Add(Editor::SelectPoint{pPatch, 3, 1.0f});
    object.SetSelectPoints(soft);
    object.UpdateSelectionFromPoints();
    // The shift is scaled by each point's weight: at 0.5, (1, -2) becomes (0.5, -1), and at 0
    // nothing moves. The expected values also rely on these points starting at texture coordinates
    // 0.
    const float shift[2] = {1.0f, -2.0f};
    object.TransformSelectedUVs(K3DFloatMatrix(1, 1, 1), shift, nullptr);
    EXPECT_EQ(0.0f, pPatch->GetUV(1).u);
    EXPECT_EQ(0.5f, pPatch->GetUV(2).u);
    EXPECT_EQ(-1.0f, pPatch->GetUV(2).v);
    EXPECT_EQ(1.0f, pPatch->GetUV(3).u);

    // Colours and alpha keep the other bytes; the averages divide by the
    // target count.
    SelectPoints(object, pPatch, {0, 5});
    pPatch->SetColors(0, 0x12345678u, 0x00000010u);
    pPatch->SetColors(5, 0x12345678u, 0x00000020u);
    pOther->SetColors(0, 0x12345678u, 0x00000031u);
    // The low byte of 0x180 is what arrives, giving 0x80; the value is not clamped to 0xFF. It
    // replaces the top byte, and the colour call after it must in turn leave that byte alone,
    // whatever its own top byte holds.
    object.SetSelectedAlpha(0x180, nullptr);
    EXPECT_EQ(0x80345678u, pPatch->GetColors(0).color);
    object.SetSelectedColor(0xFFAABBCCu, nullptr);
    EXPECT_EQ(0x80AABBCCu, pOther->GetColors(0).color);
    uint8_t rgb[3] = {0, 0, 0}, alpha = 0;
    ASSERT_TRUE(object.GetSelectedColor2(rgb));
    EXPECT_EQ(0x20, rgb[0]); // 0x61 / 3, rounded down
    EXPECT_EQ(0, rgb[1]);
    ASSERT_TRUE(object.GetSelectedAlpha(alpha));
    EXPECT_EQ(0x80, alpha);
    object.SetSelectedColor2(0x00FF00u, nullptr);
    object.SetSelectedAlpha2(0x7F, nullptr);
    EXPECT_EQ(0x7F00FF00u, pPatch->GetColors(5).color2);

    // Weights: the layer count itself is no layer.
    object.SetSelectedWeight(0.75f, 0);
    object.SetSelectedWeight(9.0f, 1);
    float w = 0;
    ASSERT_TRUE(object.GetSelectedWeight(0, w));
    EXPECT_EQ(0.75f, w);
    EXPECT_EQ(0.75f, pOther->GetWeight(0, 0));
    EXPECT_FALSE(object.GetSelectedWeight(1, w));
    EXPECT_EQ(1u, pPatch->GetWeightLayerCount());

    // Without target points every average answers false and leaves its
    // output alone.
    object.ClearSelection();
    // Nonzero starting values, so that a call which cleared its output before answering false
    // would be noticed.
    rgb[0] = 7;
    alpha = 9;
    w = 3;
    EXPECT_FALSE(object.GetSelectedColor(rgb));
    EXPECT_FALSE(object.GetSelectedAlpha2(alpha));
    EXPECT_FALSE(object.GetSelectedWeight(0, w));
    EXPECT_EQ(7, rgb[0]);
    EXPECT_EQ(9, alpha);
    EXPECT_EQ(3.0f, w);
}

TEST(MeshEditObjectPoints, TargetPointsPastTheirPatchAreNotGrownInto)
{
    Object object;
    object.InsertWeightLayer(0, L"w");
    Patch *pPatch = AddGrid(object, 3, 3);
    SelectPoints(object, pPatch, {1, 7, 8});
    // The patch loses its last line behind the selection's back.
    pPatch->RemoveLine(2);
    ASSERT_EQ(6u, pPatch->GetPointCount());
    object.AlignSelectedPoints(Object::AlignParam{0, 3, 5.0f}, nullptr);
    object.SetSelectedWeight(0.5f, 0);
    object.SetSelectedColor(0x123456, nullptr);
    EXPECT_EQ(6u, pPatch->GetPointCount());
    // One layer for six points. A weight written at index 7 or 8 by growing the array would show
    // here even if the point count stayed right.
    EXPECT_EQ(6u, pPatch->m_weights.GetLength());
    EXPECT_EQ(5.0f, pPatch->GetPosition(1).x);
    EXPECT_EQ(0.5f, pPatch->GetWeight(1, 0));
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*pPatch));
}

TEST(MeshEditObjectPoints, SharedExtraPointsSplitPerTriangle)
{
    Object object;
    object.InsertWeightLayer(0, L"a");
    object.InsertWeightLayer(1, L"b");
    Patch *pPatch = object.CreatePatch();
    const K3DFloatVector extra[4] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(0, 1, 0),
                                     K3DFloatVector(-1, 0, 0)};
    pPatch->InsertExtraPoints(0, extra, 4);
    // Three triangles in a fan around point 0. Points 1, 2 and 3 are each shared by two triangles
    // as well, but they are not selected and so stay shared.
    const uint32_t t0[3] = {0, 1, 2}, t1[3] = {0, 2, 3}, t2[3] = {0, 3, 1};
    pPatch->InsertExtraTriangle(0, 1, t0);
    pPatch->InsertExtraTriangle(1, 1, t1);
    pPatch->InsertExtraTriangle(2, 1, t2);
    object.AddPatch(pPatch);
    pPatch->SetWeight(0, 0, 0.25f);
    pPatch->SetColors(0, 0x11223344u, 0);
    // Outside data: the patch holds one layer of the model's two.
    pPatch->RemoveWeightLayers(1, 1);
    SelectPoints(object, pPatch, {0});
    object.SplitSharedExtraPoints(0);
    // The first triangle keeps point 0 and the other two get a copy each, so 4 + 2 = 6 points.
    // Splitting every shared point would give 9.
    ASSERT_EQ(6u, pPatch->GetPointCount());
    uint32_t c[3];
    ASSERT_TRUE(pPatch->GetExtraTriangle(0, c));
    EXPECT_EQ(0u, c[0]);
    ASSERT_TRUE(pPatch->GetExtraTriangle(1, c));
    EXPECT_EQ(4u, c[0]);
    ASSERT_TRUE(pPatch->GetExtraTriangle(2, c));
    EXPECT_EQ(5u, c[0]);
    for (uint32_t p : {4u, 5u})
    {
        EXPECT_EQ(0.25f, pPatch->GetWeight(p, 0)) << p;
        EXPECT_EQ(0x11223344u, pPatch->GetColors(p).color) << p;
    }
    // Six points times the one layer this patch holds. Copying by the model's layer count of two
    // would break this.
    EXPECT_EQ(6u, pPatch->m_weights.GetLength());
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*pPatch));
}

TEST(MeshEditObjectPoints, ThroughABridgeTheLinkedModelFollows)
{
    // Each operation gets a new pair of models, so a mismatch left by one cannot hide or cause a
    // failure in the next.
    for (int op = 0; op < 7; ++op)
    {
        MirroredItem linked;
        Object &object = linked.Source();
        Patch *pPatch = AddGrid(object, 4, 3);
        Patch *pOther = AddGrid(object, 3, 3);
        // The positions are changed before Link, so what the linked model has to follow afterwards
        // is the operation under test.
        pPatch->SetPosition(5, K3DFloatVector(0.5f, 1.01f, 0));
        pOther->SetPosition(1, K3DFloatVector(1.02f, 1.0f, 0));
        linked.Link();
        KSystem::KArray<Patch *> patches;
        patches.Add(pPatch);
        patches.Add(pOther);
        // The patch selection is turned into a selection of points, which the operations act on.
        // The order matters, because the points are taken from the patches selected here.
        object.SetSelectPatches(patches);
        object.UpdateSelectionFromPatches();
        object.SelectPointsFromPatches();
        object.UpdateSelectionFromPoints();
        const float offset[2] = {0.5f, 0.25f};
        switch (op)
        {
        case 0:
            object.TransformSelectedPoints(K3DFloatMatrix(2, 1, 1), K3DFloatVector(0, 0, 1), &linked.item);
            break;
        case 1:
            object.TransformSelectedUVs(K3DFloatMatrix(1, 3, 1), offset, &linked.item);
            break;
        case 2:
            object.WeldNearPoints(Object::WeldParam{0, 0.1f}, 0, &linked.item);
            break;
        case 3:
            // Shrinks and then releases the same points, so the comparison at the end covers the
            // weld and its undoing together.
            SelectPoints(object, pPatch, {0, 1, 6});
            object.ShrinkSelectedPoints(0, &linked.item);
            object.UntiShrinkSelectedPoints(&linked.item);
            break;
        case 4:
            object.AlignSelectedPoints(Object::AlignParam{2, 3, 4.0f}, &linked.item);
            break;
        case 5:
            object.SetSelectedColor(0x102030, &linked.item);
            object.SetSelectedAlpha2(0x40, &linked.item);
            break;
        default:
            SelectPoints(object, pPatch, {0, 1});
            // The points are welded first so that they belong to a set whose flag can be changed.
            object.ShrinkSelectedPoints(0, &linked.item);
            object.ChangeSelectedDegeneratedFlag(1, &linked.item);
            EXPECT_EQ(1u, object.GetSelectedDegeneratedFlags() & 1u);
            break;
        }
        EXPECT_TRUE(linked.Same()) << op;
    }
}
