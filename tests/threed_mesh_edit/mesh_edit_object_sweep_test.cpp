// The editor object's sweep (grid extension and cut-out with back copy and
// walls), the separation of faces and the hatch of a line, each also run
// through a bridge whose linked model must end with the same byte form.
#include "tests/threed_mesh_edit/support/mesh_edit_object_tools.h"

#include <gtest/gtest.h>

#include <utility>

using namespace KovaraGL;
using namespace mesh_edit_tools;

namespace {

// The object's own edit interface, remembering the grid insertions, welds
// and removals that pass.
class Recorder : public K3DMeshEditorInterface
{
public:
    explicit Recorder(Object &object) : m_object(object) {}
    const K3DMeshEditor *GetMeshEditor() const override { return &m_object; }
    K3DMeshEditor *GetMeshEditor() override { return &m_object; }
    void UpdateMesh() override {}
    uint32_t AddPatch(Patch *pPatch) override { return m_object.AddPatch(pPatch); }
    void RemovePatchAt(uint32_t index) override
    {
        ++removals;
        m_object.RemovePatchAt(index);
    }
    void InsertLine(Patch *pPatch, uint32_t line, float ratio) override
    {
        lines.emplace_back(line, ratio);
        K3DMeshEditorInterface::InsertLine(pPatch, line, ratio);
    }
    void ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag) override
    {
        ++welds;
        m_object.ShrinkPoints(points, flag);
    }

    std::vector<std::pair<uint32_t, float>> lines;
    uint32_t welds = 0;
    uint32_t removals = 0;

private:
    Object &m_object;
};

// A tube: 4 columns closed around the z axis, lines along z.
Patch *AddTube(Object &object, uint32_t lines)
{
    Patch *pPatch = AddGrid(object, 4, lines, Patch::flagColumnsClosed, L"tube");
    const float ring[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t c = 0; c < 4; ++c)
            pPatch->SetPosition(c, l, K3DFloatVector(ring[c][0], ring[c][1], (float)l));
    return pPatch;
}

bool SameLine(const Patch &patch, uint32_t a, uint32_t b)
{
    for (uint32_t c = 0; c < patch.GetColumnCount(); ++c)
        if (!(patch.GetPosition(c, a) == patch.GetPosition(c, b)))
            return false;
    return true;
}

} // namespace

TEST(MeshEditObjectSweep, WholeLineBordersExtendTheGrid)
{
    Object object;
    Patch *pTube = AddTube(object, 3);
    // Face line 0: rings around point lines 0 and 1.
    SelectFaces(object, FacesOf(pTube, {0, 1, 2, 3}));
    Recorder recorder(object);
    object.SweepFaces(false, &recorder);
    EXPECT_EQ(1u, object.GetPatchCount());
    // Line 0 is copied at index 1 with ratio 0; line 1 moved up by that
    // insertion and is copied at its new index with ratio 1.
    ASSERT_EQ(2u, recorder.lines.size());
    EXPECT_EQ(std::make_pair(1u, 0.0f), recorder.lines[0]);
    EXPECT_EQ(std::make_pair(2u, 1.0f), recorder.lines[1]);
    ASSERT_EQ(5u, pTube->GetLineCount());
    EXPECT_TRUE(SameLine(*pTube, 0, 1));
    EXPECT_TRUE(SameLine(*pTube, 2, 3));
    EXPECT_FALSE(SameLine(*pTube, 3, 4));
    ASSERT_EQ(1u, object.GetSelectPatches().GetLength());
    EXPECT_EQ(pTube, object.GetSelectPatches()[0]);

    // Every face of a longer tube: both end rings copied onto themselves.
    Object whole;
    Patch *pLong = AddTube(whole, 4);
    SelectFaces(whole, FacesOf(pLong, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    whole.SweepFaces(false, nullptr);
    ASSERT_EQ(6u, pLong->GetLineCount());
    EXPECT_TRUE(SameLine(*pLong, 0, 1));
    EXPECT_TRUE(SameLine(*pLong, 4, 5));
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*pLong));

    // The same selection with the back copy is cut out instead.
    Object backed;
    Patch *pBacked = AddTube(backed, 3);
    SelectFaces(backed, FacesOf(pBacked, {0, 1, 2, 3}));
    backed.SweepFaces(true, nullptr);
    EXPECT_EQ(3u, pBacked->GetLineCount());
    EXPECT_EQ(1u, CountPatches(backed, L"tube_sweep"));
    EXPECT_EQ(1u, CountPatches(backed, L"tube_back"));
    EXPECT_EQ(2u, CountPatches(backed, L"tube_side"));
}

TEST(MeshEditObjectSweep, CutOutWithWallsAndBackCopy)
{
    for (const bool bBack : {false, true})
    {
        Object object;
        Patch *pGrid = AddGrid(object, 4, 4);
        SelectFaces(object, FacesOf(pGrid, {5}));
        Recorder recorder(object);
        object.SweepFaces(bBack, &recorder);
        Patch *pSwept = FindPatch(object, L"grid_sweep");
        Patch *pWall = FindPatch(object, L"grid_side");
        Patch *pBackCopy = FindPatch(object, L"grid_back");
        ASSERT_NE(nullptr, pSwept);
        ASSERT_NE(nullptr, pWall);
        EXPECT_EQ(bBack, pBackCopy != nullptr);
        EXPECT_EQ(2u, pSwept->GetColumnCount());
        EXPECT_EQ(2u, pSwept->GetLineCount());
        EXPECT_EQ(5u, pWall->GetColumnCount());
        EXPECT_EQ(2u, pWall->GetLineCount());
        EXPECT_EQ(0, pGrid->GetFaceByte(5));
        EXPECT_EQ(1, pGrid->GetFaceByte(6));
        // Two welds per loop point: line 0 to the swept patch, line 1 to
        // the surface that stays (the back copy when there is one).
        EXPECT_EQ(10u, recorder.welds);
        for (uint32_t j = 0; j < 5; ++j)
        {
            const K3DFloatVector p = pWall->GetPosition(j);
            uint32_t c = (uint32_t)p.x, l = (uint32_t)p.y;
            EXPECT_TRUE(Welded(object, pWall, j, pSwept, (c - 1) + (l - 1) * 2)) << j;
            EXPECT_TRUE(bBack ? Welded(object, pWall, 5 + j, pBackCopy, (c - 1) + (l - 1) * 2)
                              : Welded(object, pWall, 5 + j, pGrid, pGrid->PointIndex(c, l)))
                << j;
        }
        if (bBack)
        {
            EXPECT_EQ(1, pSwept->GetFaceByte(0));
            EXPECT_EQ(255, pBackCopy->GetFaceByte(0));
        }
        // Only the swept patch is selected.
        ASSERT_EQ(1u, object.GetSelectPatches().GetLength());
        EXPECT_EQ(pSwept, object.GetSelectPatches()[0]);
        EXPECT_EQ(0u, recorder.removals);
        for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
            EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*object.GetPatchAt(i))) << i;
    }

    // A wholly selected patch goes once its walls are welded.
    Object object;
    Patch *pGrid = AddGrid(object, 3, 3);
    SelectFaces(object, FacesOf(pGrid, {0, 1, 3, 4}));
    Recorder recorder(object);
    object.SweepFaces(false, &recorder);
    EXPECT_EQ(1u, recorder.removals);
    EXPECT_EQ(2u, object.GetPatchCount());
    EXPECT_EQ(nullptr, FindPatch(object, L"grid"));
    EXPECT_NE(nullptr, FindPatch(object, L"grid_side"));

    // No border loop: the selection is cleared and nothing else changes.
    object.ClearSelection();
    object.SweepFaces(false, nullptr);
    EXPECT_EQ(2u, object.GetPatchCount());
}

TEST(MeshEditObjectSweep, SeparateFaces)
{
    Object object;
    Patch *pA = AddGrid(object, 4, 4, 0, L"a");
    Patch *pB = AddGrid(object, 3, 3, 0, L"b");
    object.SeparateFaces(FaceSetOf(FacesOf(pA, {0, 5})), nullptr);
    EXPECT_EQ(1u, CountPatches(object, L"a_sep"));
    EXPECT_EQ(0, pA->GetFaceByte(0));
    EXPECT_EQ(0, pA->GetFaceByte(5));

    std::vector<Editor::PatchFace> two = FacesOf(pA, {10});
    two.push_back(Editor::PatchFace{pB, 4});
    object.SeparateFaces(FaceSetOf(two), nullptr);
    EXPECT_EQ(2u, CountPatches(object, L"a_sep"));
    EXPECT_EQ(1u, CountPatches(object, L"b_sep"));
    ASSERT_EQ(2u, object.GetSelectPatches().GetLength());
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_NE(nullptr, object.GetSelectPatches()[i]);
    // Nothing is welded: the new patches are free.
    EXPECT_EQ(0u, object.GetSeams().GetLength());

    // Faces of a patch the model does not hold are no faces to separate.
    Patch *pLoose = object.CreatePatch();
    mesh_edit_fixtures::MakeFlatGrid(*pLoose, 3, 3);
    const uint32_t nBefore = object.GetPatchCount();
    object.SeparateFaces(FaceSetOf(FacesOf(pLoose, {0})), nullptr);
    EXPECT_EQ(nBefore, object.GetPatchCount());
    EXPECT_EQ(1, pLoose->GetFaceByte(0));
    delete pLoose;

    // Every face of b: the source stays with all faces hidden.
    object.SeparateFaces(FaceSetOf(FacesOf(pB, {0, 1, 3})), nullptr);
    EXPECT_EQ(0, object.GetPatchIndex(pA));
    EXPECT_EQ(1, object.GetPatchIndex(pB));
    for (uint32_t f = 0; f < pB->GetFaceCount(); ++f)
        EXPECT_TRUE(!pB->IsValidFace(f) || pB->GetFaceByte(f) == 0) << f;
}

TEST(MeshEditObjectSweep, HatchLineAndColumn)
{
    Object object;
    Patch *pGrid = AddGrid(object, 3, 4, 0, L"rim");
    pGrid->SetPosition(1, 0, K3DFloatVector(1, -1, 0));
    object.HatchLine(Editor::PatchLine{0, 0, pGrid}, nullptr);
    Patch *pHatch = FindPatch(object, L"rim_hatched");
    ASSERT_NE(nullptr, pHatch);
    EXPECT_EQ(3u, pHatch->GetPointCount());
    EXPECT_EQ(1u, pHatch->GetExtraTriangleCount());
    EXPECT_EQ(1u, pHatch->GetFaceCount());
    for (uint32_t j = 0; j < 3; ++j)
    {
        EXPECT_TRUE(Welded(object, pHatch, j, pGrid, j)) << j;
        EXPECT_TRUE(pHatch->GetPosition(j) == pGrid->GetPosition(j)) << j;
    }
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*pHatch));

    // A column from line 0 up.
    object.HatchLine(Editor::PatchLine{1, 2, pGrid}, nullptr);
    ASSERT_EQ(2u, CountPatches(object, L"rim_hatched"));
    Patch *pColumn = object.GetPatchAt(object.GetPatchCount() - 1);
    ASSERT_EQ(4u, pColumn->GetPointCount());
    for (uint32_t j = 0; j < 4; ++j)
        EXPECT_TRUE(pColumn->GetPosition(j) == pGrid->GetPosition(2, j)) << j;
    EXPECT_EQ(2u, pColumn->GetExtraTriangleCount());

    // Lines of two points and references past the patch make nothing.
    Patch *pNarrow = AddGrid(object, 2, 2, 0, L"narrow");
    const uint32_t nPatches = object.GetPatchCount();
    object.HatchLine(Editor::PatchLine{0, 0, pNarrow}, nullptr);
    object.HatchLine(Editor::PatchLine{0, 4, pGrid}, nullptr);
    object.HatchLine(Editor::PatchLine{1, 3, pGrid}, nullptr);
    EXPECT_EQ(nPatches, object.GetPatchCount());

    // A triangulation corner outside the polygon drops its triangle.
    KSystem::KArray<uint32_t> corners, kept;
    for (uint32_t c : {0u, 1u, 2u, 0u, 2u, 7u, 2u, 3u, 0u})
        corners.Add(c);
    Object::KeepPolygonTriangles(kept, corners, 4);
    ASSERT_EQ(6u, kept.GetLength());
    EXPECT_EQ(3u, kept[4]);
}

TEST(MeshEditObjectSweep, ThroughABridgeTheLinkedModelFollows)
{
    for (int op = 0; op < 6; ++op)
    {
        MirroredItem linked;
        Object &object = linked.Source();
        Patch *pGrid = AddGrid(object, 5, 4);
        Patch *pTube = AddTube(object, 4);
        linked.Link();
        switch (op)
        {
        case 0:
        case 1:
            SelectFaces(object, FacesOf(pGrid, {5, 6, 11}));
            object.SweepFaces(op == 1, &linked.item);
            break;
        case 2:
            SelectFaces(object, FacesOf(pTube, {4, 5, 6, 7}));
            object.SweepFaces(false, &linked.item);
            break;
        case 3:
            SelectFaces(object, FacesOf(pGrid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
            object.SweepFaces(false, &linked.item);
            break;
        case 4: {
            std::vector<Editor::PatchFace> faces = FacesOf(pGrid, {1, 7});
            faces.push_back(Editor::PatchFace{pTube, 2});
            object.SeparateFaces(FaceSetOf(faces), &linked.item);
            break;
        }
        default:
            object.HatchLine(Editor::PatchLine{0, 3, pTube}, &linked.item);
            break;
        }
        EXPECT_TRUE(linked.Same()) << op << " " << mesh_edit_models::ModelDifference(object, linked.mirror->object);
    }
}
